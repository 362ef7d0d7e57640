#pragma once

#include "server/ZipEntry.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace pelquin {

class ZipInputFile;

// Compresses the entries' files into raw Deflate on several cores and hands the result out in
// archive order, one block after another. Each file is read once, front to back, by whichever
// worker takes its next block; the last 32 KiB of a block prime the compressor of the next one,
// so the blocks of a file join into one Deflate stream. Only a fixed number of blocks exists at a
// time, so memory does not grow with the size of the files.
class ZipDeflatePool {
public:
    static constexpr std::size_t BLOCK_SIZE = 512 * 1024;

    // Memory that is not cleared first: a page is only touched once data lands in it, so the
    // blocks of a small archive stay small.
    struct Buffer {
        std::unique_ptr<unsigned char[]> data;
        std::size_t capacity = 0;
        void reserve(std::size_t size);                 // drops the contents
        void grow(std::size_t size, std::size_t keep);  // keeps the first `keep` bytes
    };

    struct Block {
        std::size_t entry = 0;  // index into the entries
        Buffer input;
        std::size_t input_size = 0;
        std::vector<unsigned char> dictionary;
        Buffer output;
        std::size_t output_size = 0;
        std::uint32_t crc = 0;  // of the input
        bool last = false;      // ends its entry's stream
        std::exception_ptr error;
        bool ready = false;
    };

    // Files are read as `root` / name.
    ZipDeflatePool(const std::filesystem::path& root, const ZipEntries& entries);
    ~ZipDeflatePool();
    ZipDeflatePool(const ZipDeflatePool&) = delete;
    ZipDeflatePool& operator=(const ZipDeflatePool&) = delete;

    // The next block in archive order, once it is compressed. Throws what reading it failed with.
    const Block& next();
    // Gives the block returned by next() back for reuse.
    void release();

private:
    void work();
    Block* read_next();
    void fill(Block& block);
    void stop();

    const std::filesystem::path root_;
    const ZipEntries& entries_;
    std::vector<Block> blocks_;  // a ring: block number n lives at n % size

    std::mutex read_mutex_;  // one reader at a time keeps each file's blocks in order
    std::size_t read_entry_ = 0;
    std::unique_ptr<ZipInputFile> file_;
    std::vector<unsigned char> tail_;
    bool read_done_ = false;

    std::mutex mutex_;
    std::condition_variable space_;
    std::condition_variable ready_;
    std::uint64_t read_count_ = 0;      // blocks taken by readers
    std::uint64_t released_count_ = 0;  // blocks given back by the consumer
    bool stopping_ = false;

    std::vector<std::thread> workers_;
};

}  // namespace pelquin
