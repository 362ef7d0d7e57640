/*
 * Appends formatted log records to one file and shifts it through numbered backups as it fills.
 * Each record enters at sink_it_, which reopens a lost file, rotates if needed, then writes and
 * flushes. size_ follows the file's length between opens, so a record needs no file system query.
 */
#include "errors/RotatingFileSink.h"

#include <spdlog/common.h>

#include <stdexcept>
#include <system_error>

namespace pelquin {

namespace fs = std::filesystem;

RotatingFileSink::RotatingFileSink(fs::path path, std::uintmax_t max_size, int max_files)
    : path_(std::move(path)), max_size_(max_size), max_files_(max_files) {
    if (!open()) {
        throw std::runtime_error("Cannot open log file " + path_.string());
    }
}

bool RotatingFileSink::open() {
#ifdef _WIN32
    file_.reset(::_wfopen(path_.c_str(), L"ab"));
#else
    file_.reset(std::fopen(path_.c_str(), "ab"));
#endif
    if (!file_) {
        size_ = 0;
        return false;
    }
    std::error_code ec;
    const auto size = fs::file_size(path_, ec);
    size_ = ec ? 0 : size;
    return true;
}

fs::path RotatingFileSink::backup(int index) const {
    fs::path p = path_;
    p += "." + std::to_string(index);
    return p;
}

// Works from the oldest backup down, so no rename overwrites a backup still needed: with
// max_files_ 5, .5 is removed, .4 becomes .5 and so on, then the live file becomes .1. It is
// closed first because Windows refuses to rename an open file.
void RotatingFileSink::rotate() {
    file_.reset();
    std::error_code ec;
    fs::remove(backup(max_files_), ec);
    for (int i = max_files_ - 1; i >= 1; --i) {
        if (fs::exists(backup(i), ec)) {
            fs::rename(backup(i), backup(i + 1), ec);
        }
    }
    fs::rename(path_, backup(1), ec);
    open();
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    try {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        // A failed open or rotation is retried at the next record, and the reopened file is
        // measured before the record goes in.
        if (!file_ && !open()) {
            return;
        }
        // An empty file takes a record of any length. With a limit of 100 and 90 bytes written, a
        // 10-byte record rotates first and a 9-byte one does not.
        if (size_ > 0 && size_ + formatted.size() >= max_size_) {
            rotate();
            if (!file_) {
                return;
            }
        }
        const auto written = std::fwrite(formatted.data(), 1, formatted.size(), file_.get());
        std::fflush(file_.get());
        size_ += written;
    } catch (...) {
        // The record is lost; logging never fails its caller.
    }
}

void RotatingFileSink::flush_() {
    if (file_) {
        std::fflush(file_.get());
    }
}

}  // namespace pelquin
