#pragma once

#include <QStringList>

#include <cstdint>
#include <filesystem>

namespace pelquin::test {

// What the program's log gained since the tail was made. A record line reads "LEVEL - message";
// the detail lines after a record are kept as they are.
class LogTail {
public:
    explicit LogTail(std::filesystem::path file);

    QStringList records() const;

private:
    std::filesystem::path file_;
    std::uintmax_t start_ = 0;
};

// Points HOME at the given folder and sets up the program's log below it; returns the log file.
std::filesystem::path log_below_home(const std::filesystem::path& home);

// The log file below a home folder, as the program names it.
std::filesystem::path log_file_below(const std::filesystem::path& home);

}  // namespace pelquin::test
