#pragma once

#include <cstddef>

namespace pelquin {

// Owns one end of a pipe (a file descriptor on POSIX, a HANDLE on Windows) and closes it when
// it goes. Move-only.
class FileHandle {
public:
#ifdef _WIN32
    using Native = void*;
    static constexpr Native INVALID = nullptr;
#else
    using Native = int;
    static constexpr Native INVALID = -1;
#endif

    FileHandle() noexcept = default;
    explicit FileHandle(Native native) noexcept : native_(native) {}
    FileHandle(FileHandle&& other) noexcept : native_(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        close();
    }

    bool valid() const noexcept {
        return native_ != INVALID;
    }
    Native native() const noexcept {
        return native_;
    }
    Native release() noexcept;
    void close() noexcept;

    // Reads what is there, up to size bytes, waiting for at least one; 0 means the end of the
    // stream. Throws std::system_error.
    std::size_t read_some(char* buffer, std::size_t size);

private:
    Native native_ = INVALID;
};

}  // namespace pelquin
