/*
 * Reserves a uniquely named file on disk and ties its life to an object. The constructor tries
 * random names until one can be created exclusively, and the destructor removes the file. No
 * descriptor stays open, so users open the file again through its path.
 */
#include "server/TemporaryFile.h"

#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace pelquin {

namespace {

std::string random_name(const std::string& suffix) {
    // One engine per thread needs no lock and is seeded once, on first use.
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    char name[64];
    std::snprintf(name, sizeof name, "pelquin-%016llx", static_cast<unsigned long long>(engine()));
    return name + suffix;
}

// Creates the file exclusively, so nothing that another user put in the shared temporary folder
// is ever followed or overwritten.
bool create_exclusive(const std::filesystem::path& path) {
#ifdef _WIN32
    const int fd =
        _wopen(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd >= 0) {
        _close(fd);
    }
#else
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
    }
#endif
    return fd >= 0;
}

}  // namespace

TemporaryFile::TemporaryFile(const std::string& suffix) {
    const auto folder = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = folder / random_name(suffix);
        if (create_exclusive(candidate)) {
            path_ = std::move(candidate);
            return;
        }
        // Only a name already taken is worth another try; any other error would probably repeat,
        // so it is thrown at once.
        if (errno != EEXIST) {
            throw std::filesystem::filesystem_error(
                "cannot create a temporary file", candidate,
                std::error_code(errno, std::generic_category()));
        }
    }
    throw std::filesystem::filesystem_error("cannot create a temporary file", folder,
                                            std::make_error_code(std::errc::file_exists));
}

TemporaryFile::~TemporaryFile() {
    std::error_code ignored;
    // The error_code overload does not throw for a failed removal, which a destructor must not let
    // escape.
    std::filesystem::remove(path_, ignored);
}

}  // namespace pelquin
