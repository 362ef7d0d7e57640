/*
 * Passes lines from the reader threads to the supervising thread under one mutex, with flags for a
 * wake and for closing.
 */
#include "tunnel/OutputQueue.h"

#include <utility>

namespace pelquin {

void OutputQueue::put(OutputEntry entry) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) {
            return;
        }
        entries_.push_back(std::move(entry));
    }
    ready_.notify_one();
}

std::optional<OutputEntry> OutputQueue::take(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait_for(lock, limit, [this] { return !entries_.empty() || woken_; });
    // Cleared even when an entry is returned, so several wakes before one take() count as one.
    woken_ = false;
    if (entries_.empty()) {
        return std::nullopt;
    }
    OutputEntry entry = std::move(entries_.front());
    entries_.pop_front();
    return entry;
}

void OutputQueue::wake() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        woken_ = true;
    }
    ready_.notify_all();
}

// Notifies nobody: a take() already waiting goes on to its limit.
void OutputQueue::close() {
    const std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    entries_.clear();
}

}  // namespace pelquin
