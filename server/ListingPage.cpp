#include "server/ListingPage.h"

#include <stdexcept>

namespace pelquin {

std::optional<std::string> ListingPage::render(const std::string&, const std::filesystem::path&) {
    throw std::runtime_error("The folder listing page is not available in this build");
}

}  // namespace pelquin
