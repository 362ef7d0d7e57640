#pragma once

#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

namespace pelquin {

// A file sink that rotates to <name>.1 ... <name>.<max_files> before a record would bring the
// file to max_size bytes. A record that cannot be written is dropped; the sink never throws.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Opens (creates or appends to) the file; throws std::runtime_error when it cannot.
    RotatingFileSink(std::filesystem::path path, std::uintmax_t max_size, int max_files);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    using File = std::unique_ptr<std::FILE, FileCloser>;

    bool open();
    void rotate();
    std::filesystem::path backup(int index) const;

    std::filesystem::path path_;
    std::uintmax_t max_size_;
    int max_files_;
    File file_;
    std::uintmax_t size_ = 0;
};

}  // namespace pelquin
