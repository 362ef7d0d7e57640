#pragma once

#include "support/TempTree.h"

#include <QStringList>

#include <cstdint>
#include <string>

namespace pelquin::test {

// Sends the program log to a file below a temporary home folder, for the life of the test
// process, and reads back what was written since a mark.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();

    std::uintmax_t mark() const;
    // The message parts ("INFO - text") of the records written since `from`, one per line.
    QStringList since(std::uintmax_t from) const;
    // Waits (up to `timeout_ms`) until a record since `from` contains `text`.
    bool wait_for(std::uintmax_t from, const QString& text, int timeout_ms = 10000) const;

private:
    TempTree home_;
    std::string path_;
};

}  // namespace pelquin::test
