#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace pelquin {

// A file opened for reading raw bytes, closed when the object goes. Opening never blocks, so a
// FIFO put in place of a file cannot hold a connection thread for ever.
class ReadOnlyFile {
public:
    // Throws std::filesystem::filesystem_error when the file cannot be opened.
    explicit ReadOnlyFile(const std::filesystem::path& path);
    ~ReadOnlyFile();
    ReadOnlyFile(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile& operator=(ReadOnlyFile&&) = delete;
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    bool is_regular() const;
    std::uint64_t size() const;
    std::int64_t modified_seconds() const;  // since the epoch, whole seconds
    // Reads up to `count` bytes at `offset`; 0 at the end of the file. Throws std::system_error.
    std::size_t read_at(std::uint64_t offset, char* buffer, std::size_t count) const;
    int native_handle() const { return fd_; }

private:
    struct Status {
        bool regular;
        std::uint64_t size;
        std::int64_t modified;
    };
    Status status() const;

    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace pelquin
