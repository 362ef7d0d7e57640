#pragma once

#include "support/TempTree.h"

#include <QStringList>

#include <cstdint>
#include <filesystem>

namespace pelquin::test {

// The log file below a home folder, as the program names it.
std::filesystem::path log_file_below(const std::filesystem::path& home);

// Points HOME at the given folder and sets up the program's log below it; returns the log file.
std::filesystem::path log_below_home(const std::filesystem::path& home);

// The records a log file holds from byte `from` on. A record line reads "LEVEL - message"
// (without its time stamp); the detail lines after a record are kept as they are.
QStringList log_records(const std::filesystem::path& file, std::uintmax_t from);

// What the program's log gained since the tail was made.
class LogTail {
public:
    explicit LogTail(std::filesystem::path file);

    QStringList records() const;

private:
    std::filesystem::path file_;
    std::uintmax_t start_ = 0;
};

// Sends the program log to a file below a temporary home folder, for the life of the test
// process, and reads back what was written since a mark.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();

    std::uintmax_t mark() const;
    // The records written since `from` (see log_records).
    QStringList since(std::uintmax_t from) const;
    // Waits (up to `timeout_ms`) until a record since `from` contains `text`.
    bool wait_for(std::uintmax_t from, const QString& text, int timeout_ms = 10000) const;

private:
    TempTree home_;
    std::filesystem::path file_;
};

}  // namespace pelquin::test
