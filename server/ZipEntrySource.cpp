/*
 * Feeds one entry's compressed blocks from the pool to libzip through a callback, adding up the
 * CRC and both sizes on the way. Until the last block is copied, stat() gives the size from the
 * walk; afterwards it gives the totals counted by read(). The sources share one pool, so they must
 * be read in entry order and each to its end. Exceptions stay inside the callback: they are kept
 * in the shared ZipFailure, and libzip gets only an error code.
 */
#include "server/ZipEntrySource.h"

#include "server/ZipFunctionSource.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace pelquin {

namespace {

constexpr std::uint64_t BLOCKS_PER_QUESTION = 128;  // 64 MiB of a file

}  // namespace

ZipEntrySource::ZipEntrySource(const ZipEntry& entry, std::size_t index, ZipDeflatePool& pool,
                               const std::function<bool()>& keep_going, ZipFailure& failure)
    : entry_(entry), index_(index), pool_(pool), keep_going_(keep_going), failure_(failure) {
    zip_error_init(&error_);
}

ZipEntrySource::~ZipEntrySource() {
    zip_error_fini(&error_);
}

zip_source_t* ZipEntrySource::make_source() {
    return make_function_source(&ZipEntrySource::callback, this);
}

zip_int64_t ZipEntrySource::callback(void* state, void* data, zip_uint64_t length,
                                     zip_source_cmd_t command) {
    auto* self = static_cast<ZipEntrySource*>(state);
    switch (command) {
        case ZIP_SOURCE_OPEN:
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_STAT:
            return self->stat(data, length);
        case ZIP_SOURCE_READ:
            return self->read(data, length);
        case ZIP_SOURCE_ERROR:
            // After a -1 from another command, libzip fetches the reason with this one.
            return zip_error_to_data(&self->error_, data, length);
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_READABLE;
        default:
            return self->failed(ZIP_ER_OPNOTSUPP);
    }
}

zip_int64_t ZipEntrySource::failed(int zip_error_code) {
    zip_error_set(&error_, zip_error_code, 0);
    return -1;
}

bool ZipEntrySource::still_wanted() {
    try {
        if (keep_going_()) {
            return true;
        }
        failure_.cancelled = true;
    } catch (...) {
        failure_.error = std::current_exception();
    }
    // libzip sees the same code for a refusal and for a throw; failure_ tells the two apart.
    failed(ZIP_ER_CANCELLED);
    return false;
}

zip_int64_t ZipEntrySource::stat(void* data, zip_uint64_t length) {
    auto* info = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error_);
    if (info == nullptr) {
        return -1;
    }
    // The first question about an entry comes just before libzip writes it: the place to ask
    // whether the archive is still wanted.
    if (!asked_) {
        asked_ = true;
        if (!still_wanted()) {
            return -1;
        }
    }
    zip_stat_init(info);
    info->valid = ZIP_STAT_COMP_METHOD | ZIP_STAT_SIZE;
    info->comp_method = ZIP_CM_DEFLATE;
    // A file may change size after the walk, so the final figure is what was really read.
    info->size = finished_ ? size_ : entry_.size;
    if (finished_) {
        info->valid |= ZIP_STAT_CRC | ZIP_STAT_COMP_SIZE;
        info->crc = crc_;
        info->comp_size = compressed_size_;
    }
    return sizeof(*info);
}

zip_int64_t ZipEntrySource::read(void* data, zip_uint64_t length) {
    auto* out = static_cast<unsigned char*>(data);
    zip_uint64_t copied = 0;
    try {
        while (copied < length && !finished_) {
            if (block_ == nullptr) {
                block_ = &pool_.next();
                block_offset_ = 0;
                if (block_->entry != index_) {
                    throw std::logic_error("Archive entries out of order");
                }
            }
            const std::size_t n = static_cast<std::size_t>(
                std::min<zip_uint64_t>(length - copied, block_->output_size - block_offset_));
            std::memcpy(out + copied, block_->output.data.get() + block_offset_, n);
            copied += n;
            block_offset_ += n;
            if (block_offset_ == block_->output_size) {
                // Each worker computes the CRC of its own block from zero, so the parts are joined
                // here, in order, using the uncompressed length.
                crc_ = static_cast<std::uint32_t>(
                    crc32_combine(crc_, block_->crc, static_cast<z_off_t>(block_->input_size)));
                size_ += block_->input_size;
                compressed_size_ += block_->output_size;
                // Everything needed from the block is taken before release(), because a worker may
                // refill the slot right after it.
                finished_ = block_->last;
                block_ = nullptr;
                pool_.release();
                // A large file takes a while: ask now and then within it too.
                if (++blocks_done_ % BLOCKS_PER_QUESTION == 0 && !finished_ && !still_wanted()) {
                    return -1;
                }
            }
        }
    } catch (...) {
        failure_.error = std::current_exception();
        return failed(ZIP_ER_READ);
    }
    return static_cast<zip_int64_t>(copied);
}

}  // namespace pelquin
