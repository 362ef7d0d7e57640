#pragma once

namespace pelquin {

// What one platform does to hold the system awake. WakeLockManager calls request and release
// alternately, each under its own lock; both throw on failure.
class SleepInhibitor {
public:
    virtual ~SleepInhibitor() = default;
    virtual void request() = 0;
    virtual void release() = 0;
};

}  // namespace pelquin
