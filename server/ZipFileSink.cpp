/*
 * Gives libzip a writable source backed by one file descriptor and a 1 MiB buffer. begin()
 * truncates the file, write() and seek() work on a logical position, and commit() flushes and
 * closes. The buffer stands for a window of the file starting at start_; a write that does not
 * touch or continue the data in it flushes the window and moves it to the new position. Seeking
 * alone causes no file access.
 */
#include "server/ZipFileSink.h"

#include "server/ZipFunctionSource.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace pelquin {

namespace {

constexpr std::size_t BUFFER_SIZE = 1024 * 1024;  // libzip writes in small pieces

}  // namespace

ZipFileSink::ZipFileSink(std::filesystem::path path) : path_(std::move(path)) {
    zip_error_init(&error_);
}

ZipFileSink::~ZipFileSink() {
    // Still open only if writing began and neither commit() nor rollback() followed.
    if (fd_ >= 0) {
        ::close(fd_);
    }
    zip_error_fini(&error_);
}

zip_source_t* ZipFileSink::make_source() {
    return make_function_source(&ZipFileSink::callback, this);
}

zip_int64_t ZipFileSink::callback(void* state, void* data, zip_uint64_t length,
                                  zip_source_cmd_t command) {
    auto* self = static_cast<ZipFileSink*>(state);
    switch (command) {
        case ZIP_SOURCE_STAT: {
            // Asked when the archive is opened; it is always started afresh.
            auto* info = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &self->error_);
            if (info == nullptr) {
                return -1;
            }
            // This sets the size to 0, so libzip takes the file for an empty one.
            zip_stat_init(info);
            info->valid = ZIP_STAT_SIZE;
            return sizeof(*info);
        }
        case ZIP_SOURCE_OPEN:
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
        case ZIP_SOURCE_READ:
        case ZIP_SOURCE_TELL:
            return 0;
        case ZIP_SOURCE_SEEK:
            return 0;
        case ZIP_SOURCE_BEGIN_WRITE:
            return self->begin();
        case ZIP_SOURCE_WRITE:
            return self->write(data, length);
        case ZIP_SOURCE_SEEK_WRITE:
            return self->seek(data, length);
        case ZIP_SOURCE_TELL_WRITE:
            return self->tell();
        case ZIP_SOURCE_COMMIT_WRITE:
            return self->commit();
        case ZIP_SOURCE_ROLLBACK_WRITE:
            return self->rollback();
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&self->error_, data, length);
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_WRITABLE;
        default:
            return self->failed(ZIP_ER_OPNOTSUPP, 0);
    }
}

zip_int64_t ZipFileSink::failed(int zip_error_code, int system_error) {
    zip_error_set(&error_, zip_error_code, system_error);
    return -1;
}

zip_int64_t ZipFileSink::begin() {
    // Truncating keeps the same file, so handles already open on it see the new contents. The mode
    // applies only if the file has to be created.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        return failed(ZIP_ER_OPEN, errno);
    }
    buffer_.resize(BUFFER_SIZE);
    start_ = position_ = end_ = 0;
    buffered_ = 0;
    return 0;
}

bool ZipFileSink::flush() {
    std::size_t done = 0;
    // pwrite may write less than asked, so the rest is tried again from where it stopped.
    while (done < buffered_) {
        const ssize_t n = ::pwrite(fd_, buffer_.data() + done, buffered_ - done,
                                   static_cast<off_t>(start_ + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            failed(ZIP_ER_WRITE, errno);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // The maximum is needed because a flush may rewrite an earlier part of the file, which must
    // not pull the known end back.
    end_ = std::max(end_, start_ + buffered_);
    buffered_ = 0;
    start_ = position_;
    return true;
}

zip_int64_t ZipFileSink::write(const void* data, zip_uint64_t length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    zip_uint64_t done = 0;
    while (done < length) {
        // Outside means before the window, past its data, which would leave a gap of stale bytes,
        // or at the end of a full buffer. After the flush start_ equals position_, so the offset
        // below is 0.
        const bool outside = position_ < start_ || position_ > start_ + buffered_ ||
                             position_ == start_ + buffer_.size();
        if (outside && !flush()) {
            return -1;
        }
        const std::size_t offset = static_cast<std::size_t>(position_ - start_);
        const std::size_t n = static_cast<std::size_t>(
            std::min<zip_uint64_t>(length - done, buffer_.size() - offset));
        std::memcpy(buffer_.data() + offset, bytes + done, n);
        // Overwriting earlier bytes must not shorten the window: with 10000 bytes buffered from
        // offset 0, patching 30 bytes at 0 leaves buffered_ at 10000.
        buffered_ = std::max(buffered_, offset + n);
        position_ += n;
        done += n;
    }
    return static_cast<zip_int64_t>(length);
}

zip_int64_t ZipFileSink::seek(void* data, zip_uint64_t length) {
    auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &error_);
    if (args == nullptr) {
        return -1;
    }
    // Data still in the buffer counts towards the end, even if it is not yet in the file.
    const std::uint64_t end = std::max(end_, start_ + buffered_);
    const std::uint64_t base = args->whence == SEEK_SET   ? 0
                               : args->whence == SEEK_CUR ? position_
                                                          : end;
    if (args->whence != SEEK_SET && args->whence != SEEK_CUR && args->whence != SEEK_END) {
        return failed(ZIP_ER_INVAL, 0);
    }
    if (args->offset < 0 && static_cast<std::uint64_t>(-args->offset) > base) {
        return failed(ZIP_ER_INVAL, 0);
    }
    // A negative offset works through unsigned wraparound: base 100 and offset -30 give 70.
    position_ = base + static_cast<std::uint64_t>(args->offset);
    return 0;
}

zip_int64_t ZipFileSink::tell() {
    return static_cast<zip_int64_t>(position_);
}

zip_int64_t ZipFileSink::commit() {
    // The descriptor is closed even when the flush fails, and the flush error is then the one
    // reported.
    const bool flushed = flush();
    const int result = ::close(fd_);
    fd_ = -1;
    if (!flushed) {
        return -1;
    }
    if (result != 0) {
        return failed(ZIP_ER_CLOSE, errno);
    }
    return 0;
}

// Buffered data is dropped, but what was already flushed stays in the file.
zip_int64_t ZipFileSink::rollback() {
    ::close(fd_);
    fd_ = -1;
    buffered_ = 0;
    return 0;
}

}  // namespace pelquin
