/*
 * Ends the process with code 1 after an unhandled exception. PelquinApplication::notify and the
 * terminate handler both lead to exception_hook, which logs the error, shows a box for a first
 * failure on the GUI thread, and leaves through EmergencyCleanup::exit_process.
 */
#include "app/exception_hook.h"

#include "app/EmergencyCleanup.h"
#include "app/MessageBox.h"
#include "errors/error_handler.h"

#include <atomic>
#include <string>
#include <thread>

namespace pelquin {

namespace {

std::thread::id& gui_thread() {
    static std::thread::id id;
    return id;
}

std::atomic<bool>& hook_running() {
    static std::atomic<bool> running{false};
    return running;
}

[[noreturn]] void on_terminate() noexcept {
    exception_hook(std::current_exception());
}

void report(const std::exception_ptr& error) {
    logger().error("Unhandled exception:", error);
    std::string text = exception_text(error);
    if (text.empty()) {
        text = "An unexpected error occurred.";
    }
    try {
        MessageBox::show(MessageBox::Icon::Critical, nullptr, "Unexpected Error",
                         QString::fromStdString(text));
    } catch (...) {
        logger().critical("Failed to show error message box");
    }
}

}  // namespace

void exception_hook(std::exception_ptr error) noexcept {
    // Message boxes belong to the GUI thread, so a failure in another thread is only logged.
    if (std::this_thread::get_id() != gui_thread()) {
        logger().critical("Unhandled exception in a worker thread:", error);
        EmergencyCleanup::exit_process(1);
    }
    // A second failure while the box is open ends the process at once.
    if (hook_running().exchange(true)) {
        // The box runs an event loop of its own, so another handler can fail before it is closed;
        // exchange then returns true.
        logger().error("Unhandled exception:", error);
        EmergencyCleanup::exit_process(1);
    }
    try {
        report(error);
    } catch (...) {
    }
    EmergencyCleanup::exit_process(1);
}

// Must run on the GUI thread, whose id it stores: exception_hook treats a failure on any other
// thread as a worker's.
void install_exception_hook() {
    gui_thread() = std::this_thread::get_id();
    std::set_terminate(on_terminate);
}

}  // namespace pelquin
