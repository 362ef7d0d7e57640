#pragma once

#include <mutex>

namespace pelquin {

// Keeps the computer awake while the server runs. This build only records the state.
class WakeLockManager {
public:
    void prevent_sleep() noexcept;
    void allow_sleep() noexcept;

private:
    std::mutex _lock;
    bool _wake_lock_active = false;
};

}  // namespace pelquin
