/*
 * Opens a regular file and reads it in sequence, turning system errors into exceptions that name
 * the path.
 */
#include "server/ZipInputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace pelquin {

namespace {

[[noreturn]] void fail(const std::filesystem::path& path, int error) {
    throw std::runtime_error("Cannot read '" + path.string() + "': " + std::strerror(error));
}

}  // namespace

ZipInputFile::ZipInputFile(const std::filesystem::path& path) : path_(path) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer. The type is then checked on the
    // descriptor, so it concerns the very file that was opened.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        fail(path_, errno);
    }
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        // Saved because close may change errno.
        const int error = errno;
        ::close(fd_);
        fail(path_, error);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd_);
        throw std::runtime_error("Cannot read '" + path_.string() + "': not a regular file");
    }
}

ZipInputFile::~ZipInputFile() {
    ::close(fd_);
}

std::size_t ZipInputFile::read(unsigned char* buffer, std::size_t size) {
    std::size_t done = 0;
    // Short reads are continued until the buffer is full, since the pool takes a short block as
    // the end of the file.
    while (done < size) {
        const ssize_t n = ::read(fd_, buffer + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fail(path_, errno);
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace pelquin
