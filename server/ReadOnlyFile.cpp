#include "server/ReadOnlyFile.h"

#include <cerrno>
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

std::error_code last_error() {
    return {errno, std::generic_category()};
}

}  // namespace

ReadOnlyFile::ReadOnlyFile(const std::filesystem::path& path) : path_(path) {
#ifdef _WIN32
    fd_ = _wopen(path.c_str(), _O_RDONLY | _O_BINARY);
#else
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
#endif
    if (fd_ < 0) {
        throw std::filesystem::filesystem_error("cannot open file", path, last_error());
    }
}

ReadOnlyFile::~ReadOnlyFile() {
    if (fd_ >= 0) {
#ifdef _WIN32
        _close(fd_);
#else
        ::close(fd_);
#endif
    }
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_) {
    other.fd_ = -1;
}

ReadOnlyFile::Status ReadOnlyFile::status() const {
#ifdef _WIN32
    struct _stat64 info {};
    if (_fstat64(fd_, &info) != 0) {
#else
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
#endif
        throw std::filesystem::filesystem_error("cannot read the file's status", path_,
                                                last_error());
    }
    return {(info.st_mode & S_IFMT) == S_IFREG, static_cast<std::uint64_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtime)};
}

bool ReadOnlyFile::is_regular() const {
    return status().regular;
}

std::uint64_t ReadOnlyFile::size() const {
    return status().size;
}

std::int64_t ReadOnlyFile::modified_seconds() const {
    return status().modified;
}

std::size_t ReadOnlyFile::read_at(std::uint64_t offset, char* buffer, std::size_t count) const {
    while (true) {
#ifdef _WIN32
        if (_lseeki64(fd_, static_cast<__int64>(offset), SEEK_SET) < 0) {
            throw std::system_error(last_error(), "cannot position file");
        }
        const int n = _read(fd_, buffer, static_cast<unsigned>(count));
#else
        const ssize_t n = ::pread(fd_, buffer, count, static_cast<off_t>(offset));
#endif
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            throw std::system_error(last_error(), "cannot read file");
        }
    }
}

}  // namespace pelquin
