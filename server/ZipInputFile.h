#pragma once

#include <cstddef>
#include <filesystem>

namespace pelquin {

// A regular file open for reading from start to end. Refuses anything else without blocking
// (a FIFO put in a file's place must not hang the archive).
class ZipInputFile {
public:
    explicit ZipInputFile(const std::filesystem::path& path);  // throws with the host's text
    ~ZipInputFile();
    ZipInputFile(const ZipInputFile&) = delete;
    ZipInputFile& operator=(const ZipInputFile&) = delete;

    // Fills `buffer` as far as the file goes; returns the bytes read (less than `size` at the end).
    std::size_t read(unsigned char* buffer, std::size_t size);

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace pelquin
