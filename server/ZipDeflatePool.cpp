/*
 * Cuts the entries' files into 512 KiB blocks and compresses them side by side, while one consumer
 * collects them in archive order. Each worker loops through read_next(), which reads one block at
 * a time under read_mutex_, then compresses it without holding a lock. The blocks live in a ring:
 * read_count_ and released_count_ only grow, and their remainders pick the slot to fill and the
 * slot to hand out. The consumer has to follow next() with release() for each block, as a slot
 * that is not released is not refilled and the readers end up waiting for it.
 */
#include "server/ZipDeflatePool.h"

#include "server/ZipInputFile.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace pelquin {

namespace {

constexpr std::size_t WINDOW_SIZE = 32 * 1024;  // what Deflate may refer back to
constexpr unsigned MAX_WORKERS = 16;            // keeps memory the same on bigger machines
constexpr int LEVEL = 6;

// One raw-Deflate compressor, reset for each block.
class Deflater {
public:
    Deflater() {
        // The negative window size selects raw Deflate with a 32 KiB window and no zlib header or
        // trailer, which is the form a ZIP entry holds.
        if (deflateInit2(&stream_, LEVEL, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw std::runtime_error("Cannot start the compressor");
        }
    }
    ~Deflater() { deflateEnd(&stream_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    void compress(ZipDeflatePool::Block& block) {
        check(deflateReset(&stream_));
        // For raw Deflate the dictionary has to be set after the reset and before any input is
        // compressed.
        if (!block.dictionary.empty()) {
            check(deflateSetDictionary(&stream_, block.dictionary.data(),
                                       static_cast<uInt>(block.dictionary.size())));
        }
        // A block that is not the last ends on a byte boundary, so the next one can follow it.
        const int flush = block.last ? Z_FINISH : Z_SYNC_FLUSH;
        stream_.next_in = block.input.data.get();
        stream_.avail_in = static_cast<uInt>(block.input_size);
        block.output_size = 0;
        block.output.reserve(block.input_size + block.input_size / 8 + 256);
        bool starved = false;  // the last call could not go on for want of room
        for (;;) {
            // The margin matters for a sync flush: one that ends exactly at a full buffer must be
            // repeated with more room and could then write its marker twice.
            if (starved || block.output.capacity - block.output_size < 64) {
                block.output.grow(block.output.capacity + OUTPUT_STEP, block.output_size);
            }
            stream_.next_out = block.output.data.get() + block.output_size;
            stream_.avail_out = static_cast<uInt>(block.output.capacity - block.output_size);
            const int result = deflate(&stream_, flush);
            block.output_size = block.output.capacity - stream_.avail_out;
            // A sync flush is complete only when the input is used up and room is left over; a
            // full buffer may mean that output is still pending. The last block ends with
            // Z_STREAM_END instead.
            if (result == Z_STREAM_END || (result == Z_OK && flush == Z_SYNC_FLUSH &&
                                           stream_.avail_in == 0 && stream_.avail_out > 0)) {
                break;
            }
            if (result != Z_OK && result != Z_BUF_ERROR) {
                check(result);
            }
            starved = result == Z_BUF_ERROR;
        }
        block.crc = static_cast<std::uint32_t>(
            crc32(0, block.input.data.get(), static_cast<uInt>(block.input_size)));
    }

private:
    static constexpr std::size_t OUTPUT_STEP = 64 * 1024;

    void check(int result) {
        if (result != Z_OK) {
            throw std::runtime_error("Compression failed: " + std::string(zError(result)));
        }
    }

    z_stream stream_{};
};

// More threads than blocks would sit idle, so three files of 100 KiB on 8 cores get 3 workers. The
// +1 covers the final short or empty block: a file of exactly 1 MiB makes 3 blocks. Counting stops
// at MAX_WORKERS, since more blocks cannot change the result.
unsigned worker_count(const ZipEntries& entries) {
    std::uint64_t blocks = 0;
    for (const ZipEntry& entry : entries) {
        blocks += entry.size / ZipDeflatePool::BLOCK_SIZE + 1;
        if (blocks >= MAX_WORKERS) {
            break;
        }
    }
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(
        std::max<std::uint64_t>(1, std::min<std::uint64_t>({cores, MAX_WORKERS, blocks})));
}

}  // namespace

void ZipDeflatePool::Buffer::reserve(std::size_t size) {
    if (capacity < size) {
        data.reset(new unsigned char[size]);
        capacity = size;
    }
}

void ZipDeflatePool::Buffer::grow(std::size_t size, std::size_t keep) {
    std::unique_ptr<unsigned char[]> bigger(new unsigned char[size]);
    std::copy(data.get(), data.get() + keep, bigger.get());
    data = std::move(bigger);
    capacity = size;
}

ZipDeflatePool::ZipDeflatePool(const std::filesystem::path& root, const ZipEntries& entries)
    : root_(root), entries_(entries), read_done_(entries.empty()) {
    const unsigned workers = worker_count(entries);
    // One block per worker being compressed, and a few done ones waiting to be copied out:
    // the copy is quick, so more would only hold memory.
    blocks_.resize(workers + 4);
    try {
        for (unsigned i = 0; i < workers; ++i) {
            workers_.emplace_back([this] { work(); });
        }
    } catch (...) {
        // The destructor does not run when the constructor throws, and destroying a joinable
        // std::thread terminates the program, so the workers already started are joined here.
        stop();
        throw;
    }
}

ZipDeflatePool::~ZipDeflatePool() {
    stop();
}

void ZipDeflatePool::stop() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    space_.notify_all();
    ready_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
    workers_.clear();
}

const ZipDeflatePool::Block& ZipDeflatePool::next() {
    std::unique_lock<std::mutex> lock(mutex_);
    // This is the oldest block not yet given back, so later blocks that finish first wait their
    // turn. In a ring of 7, block number 9 is in slot 2.
    Block& block = blocks_[released_count_ % blocks_.size()];
    ready_.wait(lock, [&] { return block.ready || stopping_; });
    if (!block.ready) {
        throw std::runtime_error("The archive was stopped");
    }
    if (block.error) {
        std::rethrow_exception(block.error);
    }
    return block;
}

void ZipDeflatePool::release() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        blocks_[released_count_ % blocks_.size()].ready = false;
        ++released_count_;
    }
    space_.notify_all();
}

void ZipDeflatePool::work() {
    std::unique_ptr<Deflater> deflater;
    std::exception_ptr broken;
    try {
        deflater = std::make_unique<Deflater>();
    } catch (...) {
        broken = std::current_exception();  // reported with the first block this worker takes
    }
    while (Block* block = read_next()) {
        // A worker without a compressor still takes blocks, so that its error reaches the consumer
        // at a definite place in the order. An error from reading the block comes first.
        if (!block->error && broken) {
            block->error = broken;
        } else if (!block->error) {
            try {
                deflater->compress(*block);
            } catch (...) {
                block->error = std::current_exception();
            }
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            block->ready = true;
        }
        ready_.notify_all();
    }
}

ZipDeflatePool::Block* ZipDeflatePool::read_next() {
    // Held through the wait and the read, so the other workers queue here. On a stop the waiting
    // worker leaves, and each one after it finds stopping_ set in its turn.
    const std::lock_guard<std::mutex> reading(read_mutex_);
    Block* block = nullptr;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        space_.wait(lock,
                    [&] { return stopping_ || read_count_ < released_count_ + blocks_.size(); });
        if (stopping_ || read_done_) {
            return nullptr;
        }
        block = &blocks_[read_count_ % blocks_.size()];
    }
    // Reading happens without mutex_, so finished blocks can be marked ready and handed out
    // meanwhile.
    fill(*block);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++read_count_;
    }
    return block;
}

void ZipDeflatePool::fill(Block& block) {
    block.entry = read_entry_;
    block.error = nullptr;
    block.last = true;
    block.input_size = 0;
    try {
        if (!file_) {
            file_ = std::make_unique<ZipInputFile>(root_ / entries_[read_entry_].name);
            tail_.clear();
        }
        block.input.reserve(BLOCK_SIZE);
        // Copied before tail_ is replaced below. A 600 KiB file gives a first block with no
        // dictionary and a second of 88 KiB primed with the bytes from 480 to 512 KiB.
        block.dictionary = tail_;
        block.input_size = file_->read(block.input.data.get(), BLOCK_SIZE);
        // A full block may still be the end: the next read then finds nothing and ends the
        // stream with an empty last block.
        block.last = block.input_size < BLOCK_SIZE;
        if (!block.last) {
            const unsigned char* end = block.input.data.get() + BLOCK_SIZE;
            tail_.assign(end - WINDOW_SIZE, end);
        }
    } catch (...) {
        block.error = std::current_exception();
        read_done_ = true;  // the archive fails at this block; nothing after it is needed
        file_.reset();
        return;
    }
    if (block.last) {
        file_.reset();
        read_done_ = ++read_entry_ == entries_.size();
    }
}

}  // namespace pelquin
