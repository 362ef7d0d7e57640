#pragma once

#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace pelquin {

// One line that a child wrote. child tells which launch of the supervisor wrote it, so that an
// address is taken only from the child being watched.
struct OutputEntry {
    std::uint64_t child = 0;
    QString tag;  // "out" or "err"
    QString line;
};

// An unbounded, thread-safe first-in first-out queue.
class OutputQueue {
public:
    void put(OutputEntry entry);
    // The oldest entry, waiting up to limit for one.
    std::optional<OutputEntry> take(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<OutputEntry> entries_;
};

}  // namespace pelquin
