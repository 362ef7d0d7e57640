#include "platform/wakelock.h"

#include "errors/error_handler.h"

namespace pelquin {

void WakeLockManager::prevent_sleep() noexcept {
    ErrorHandler::handle_error("WAKE_LOCK_ERROR", [this] {
        std::lock_guard<std::mutex> guard(_lock);
        if (_wake_lock_active) {
            return;
        }
        _wake_lock_active = true;
        logger().info("System sleep prevention activated");
    });
}

void WakeLockManager::allow_sleep() noexcept {
    ErrorHandler::handle_error("WAKE_LOCK_ERROR", [this] {
        std::lock_guard<std::mutex> guard(_lock);
        if (!_wake_lock_active) {
            return;
        }
        _wake_lock_active = false;
        logger().info("System sleep prevention deactivated");
    });
}

}  // namespace pelquin
