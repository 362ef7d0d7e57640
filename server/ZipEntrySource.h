#pragma once

#include "server/ZipDeflatePool.h"
#include "server/ZipEntry.h"

#include <zip.h>

#include <cstdint>
#include <exception>
#include <functional>

namespace pelquin {

// What went wrong inside a libzip callback, where nothing may be thrown.
struct ZipFailure {
    std::exception_ptr error;
    bool cancelled = false;
};

// The data of one entry for libzip: the entry's Deflate stream, taken block by block from the
// pool. libzip asks for the entry's facts first and writes a provisional local header; as the
// stream is already Deflate it copies it as it is, then asks again and gets the CRC and the
// compressed size, which it puts into the final headers.
class ZipEntrySource {
public:
    ZipEntrySource(const ZipEntry& entry, std::size_t index, ZipDeflatePool& pool,
                   const std::function<bool()>& keep_going, ZipFailure& failure);
    ZipEntrySource(const ZipEntrySource&) = delete;
    ZipEntrySource& operator=(const ZipEntrySource&) = delete;
    ~ZipEntrySource();

    // A new libzip source reading this object; it must outlive the source.
    zip_source_t* make_source();

private:
    static zip_int64_t callback(void* state, void* data, zip_uint64_t length,
                                zip_source_cmd_t command);
    zip_int64_t stat(void* data, zip_uint64_t length);
    zip_int64_t read(void* data, zip_uint64_t length);
    zip_int64_t failed(int zip_error_code);
    // Asks `keep_going`; on "no" (or a throw) records why and returns false.
    bool still_wanted();

    const ZipEntry& entry_;
    const std::size_t index_;
    ZipDeflatePool& pool_;
    const std::function<bool()>& keep_going_;
    ZipFailure& failure_;
    zip_error_t error_;

    bool asked_ = false;
    bool finished_ = false;
    const ZipDeflatePool::Block* block_ = nullptr;
    std::size_t block_offset_ = 0;
    std::uint64_t blocks_done_ = 0;
    std::uint32_t crc_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t compressed_size_ = 0;
};

}  // namespace pelquin
