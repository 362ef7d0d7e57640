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

// An unbounded, thread-safe first-in first-out queue, until it is closed.
class OutputQueue {
public:
    void put(OutputEntry entry);
    // The oldest entry, waiting up to limit for one or for a wake().
    std::optional<OutputEntry> take(std::chrono::milliseconds limit);
    // Ends the current (or the next) wait of take() early, so that its caller looks again at
    // what it waits for besides entries: a stop, or the end of a child.
    void wake();
    // From now on entries are dropped: once nobody takes them, a child that runs for hours
    // must not fill the memory with its lines.
    void close();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<OutputEntry> entries_;
    bool woken_ = false;
    bool closed_ = false;
};

}  // namespace pelquin
