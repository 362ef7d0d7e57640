/*
 * Turns repeated and concurrent calls into alternating requests and releases on the platform's
 * inhibitor. A flag under the lock records whether the hold is in place. A failure is logged with
 * its original cause and then thrown as a PelquinError into the surrounding ErrorHandler call.
 */
#include "platform/wakelock.h"

#include "errors/error_handler.h"

#if defined(_WIN32)
#include "platform/ExecutionStateInhibitor.h"
#elif defined(__APPLE__)
#include "platform/CaffeinateInhibitor.h"
#endif

namespace pelquin {

namespace {

// Null is a valid result: both operations test for it and then only keep the flag.
std::unique_ptr<SleepInhibitor> platform_inhibitor() {
#if defined(_WIN32)
    return std::make_unique<ExecutionStateInhibitor>();
#elif defined(__APPLE__)
    return std::make_unique<CaffeinateInhibitor>();
#else
    return nullptr;
#endif
}

}  // namespace

WakeLockManager::WakeLockManager() : WakeLockManager(platform_inhibitor()) {}

WakeLockManager::WakeLockManager(std::unique_ptr<SleepInhibitor> inhibitor)
    : _inhibitor(std::move(inhibitor)) {}

// Dropping an active manager releases nothing: its user releases explicitly.
WakeLockManager::~WakeLockManager() = default;

void WakeLockManager::prevent_sleep() noexcept {
    ErrorHandler::handle_error("WAKE_LOCK_ERROR", [this] {
        const std::lock_guard<std::mutex> guard(_lock);
        // Calls are not counted: after two calls of prevent_sleep, one allow_sleep releases the
        // hold.
        if (_wake_lock_active) {
            return;
        }
        try {
            if (_inhibitor) {
                _inhibitor->request();
            }
            _wake_lock_active = true;
            logger().info("System sleep prevention activated");
        } catch (...) {
            // The hold counts as absent, so the next prevent_sleep asks the inhibitor again.
            _wake_lock_active = false;
            const auto error = std::current_exception();
            logger().error("Failed to prevent system sleep: " + exception_text(error), error);
            throw PelquinError("WAKE_LOCK_ERROR", "Failed to prevent system from sleeping");
        }
    });
}

void WakeLockManager::allow_sleep() noexcept {
    ErrorHandler::handle_error("WAKE_LOCK_ERROR", [this] {
        const std::lock_guard<std::mutex> guard(_lock);
        if (!_wake_lock_active) {
            return;
        }
        try {
            if (_inhibitor) {
                _inhibitor->release();
            }
            _wake_lock_active = false;
            logger().info("System sleep prevention deactivated");
        } catch (...) {
            // The hold counts as still in place, so a later allow_sleep gets past the test above
            // and tries again.
            _wake_lock_active = true;
            const auto error = std::current_exception();
            logger().error("Failed to reset system sleep state: " + exception_text(error), error);
            throw PelquinError("WAKE_LOCK_ERROR", "Failed to reset system sleep state");
        }
    });
}

}  // namespace pelquin
