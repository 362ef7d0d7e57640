/*
 * Moves, closes and reads one native handle, with a separate close and read_some for each
 * platform. Ownership is given up through release, which marks the object empty; close goes
 * through it as well, so closing twice does nothing.
 */
#include "platform/FileHandle.h"

#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#include <cerrno>
#endif

namespace pelquin {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    // Without this test, assigning a handle to itself would close it.
    if (this != &other) {
        close();
        native_ = other.release();
    }
    return *this;
}

FileHandle::Native FileHandle::release() noexcept {
    const Native native = native_;
    native_ = INVALID;
    return native;
}

#ifdef _WIN32

void FileHandle::close() noexcept {
    if (valid()) {
        ::CloseHandle(release());
    }
}

std::size_t FileHandle::read_some(char* buffer, std::size_t size) {
    // DWORD has 32 bits, so a larger request is cut to 0x7fffffff bytes; the caller just gets
    // fewer bytes back.
    const DWORD wanted = size > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(size);
    DWORD got = 0;
    if (::ReadFile(native_, buffer, wanted, &got, nullptr)) {
        return got;
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) {
        return 0;  // the writer has gone: the end of the stream
    }
    throw std::system_error(static_cast<int>(error), std::system_category(), "read failed");
}

#else

void FileHandle::close() noexcept {
    if (valid()) {
        // After EINTR the descriptor is gone on Linux and macOS alike: never retry close.
        ::close(release());
    }
}

std::size_t FileHandle::read_some(char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(native_, buffer, size);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        // A signal interrupted the read before any data came, so it starts again.
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "read failed");
        }
    }
}

#endif

}  // namespace pelquin
