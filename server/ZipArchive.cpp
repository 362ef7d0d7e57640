#include "server/ZipArchive.h"

#include <stdexcept>

namespace pelquin {

bool ZipArchive::write(const std::filesystem::path&, const std::filesystem::path&,
                       const std::function<bool()>&) {
    throw std::runtime_error("The archive download is not available in this build");
}

}  // namespace pelquin
