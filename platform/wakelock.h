#pragma once

#include "platform/SleepInhibitor.h"

#include <memory>
#include <mutex>

namespace pelquin {

// Holds the system awake between prevent_sleep and allow_sleep. Either operation may be called
// from any thread, any number of times, in any order; failures are reported through the error
// guard and never reach the caller.
class WakeLockManager {
public:
    // The platform's own way: the execution state on Windows, caffeinate on macOS, and elsewhere
    // only the recorded state and its log lines.
    WakeLockManager();
    // A given way; nullptr records the state only.
    explicit WakeLockManager(std::unique_ptr<SleepInhibitor> inhibitor);
    ~WakeLockManager();
    WakeLockManager(const WakeLockManager&) = delete;
    WakeLockManager& operator=(const WakeLockManager&) = delete;

    void prevent_sleep() noexcept;
    void allow_sleep() noexcept;

private:
    bool _wake_lock_active = false;  // under _lock
    std::mutex _lock;                // held for the whole of each operation
    std::unique_ptr<SleepInhibitor> _inhibitor;
};

}  // namespace pelquin
