#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace pelquin {

// Where libzip writes the archive: straight into the given file, truncated in place. libzip's own
// file writer would build a second temporary file beside it and rename it over the first, which
// leaves anyone holding the first file open with an empty one.
class ZipFileSink {
public:
    explicit ZipFileSink(std::filesystem::path path);
    ~ZipFileSink();
    ZipFileSink(const ZipFileSink&) = delete;
    ZipFileSink& operator=(const ZipFileSink&) = delete;

    // A new libzip source writing into the file; this object must outlive it.
    zip_source_t* make_source();

private:
    static zip_int64_t callback(void* state, void* data, zip_uint64_t length,
                                zip_source_cmd_t command);
    zip_int64_t begin();
    zip_int64_t write(const void* data, zip_uint64_t length);
    zip_int64_t seek(void* data, zip_uint64_t length);
    zip_int64_t tell();
    zip_int64_t commit();
    zip_int64_t rollback();
    bool flush();
    zip_int64_t failed(int zip_error_code, int system_error);

    std::filesystem::path path_;
    int fd_ = -1;
    // libzip goes back to finish each local header once the entry's data is written; while
    // that header is still in the buffer, it is patched there instead of in the file.
    std::vector<unsigned char> buffer_;
    std::uint64_t start_ = 0;     // file offset of buffer_[0]
    std::size_t buffered_ = 0;    // bytes of the buffer that hold data
    std::uint64_t position_ = 0;  // where the next write goes
    std::uint64_t end_ = 0;       // end of what is already in the file
    zip_error_t error_;
};

}  // namespace pelquin
