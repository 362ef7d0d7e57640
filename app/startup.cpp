#include "app/startup.h"

#include "app/EmergencyCleanup.h"
#include "app/MessageBox.h"
#include "app/PelquinApplication.h"
#include "app/app_icon.h"
#include "app/exception_hook.h"
#include "errors/error_handler.h"

#include <exception>
#include <iostream>
#include <string>

namespace pelquin {

namespace {

// The failure branch: the process may still share, so it leaves without unwinding (no thread
// object is destroyed while its thread runs).
[[noreturn]] void fail_startup(const std::exception_ptr& error, ModernUI* window) noexcept {
    logger().error("Unhandled exception in main: " + exception_text(error), error);
    try {
        const PelquinError startup_error(
            "APPLICATION_STARTUP_ERROR",
            ErrorHandler::get_user_friendly_message("APPLICATION_STARTUP_ERROR"));
        logger().critical(startup_error.message);
        try {
            if (window != nullptr) {
                window->show_error_dialog(startup_error);
            } else {
                MessageBox::show(MessageBox::Icon::Critical, nullptr, "Critical Error",
                                 QString::fromStdString(startup_error.message));
            }
        } catch (...) {
            logger().critical("Failed to show error dialog: " +
                              exception_text(std::current_exception()));
        }
    } catch (...) {
        const auto escaped = std::current_exception();
        logger().critical("Critical error in application startup: " + exception_text(escaped),
                          escaped);
    }
    EmergencyCleanup::exit_process(1);
}

int run_main(int& argc, char** argv, const WindowFactory& make_window) {
    logger().info("Starting pelquin application");
    std::unique_ptr<PelquinApplication> app;
    std::unique_ptr<MainApplication> window;
    try {
        app = std::make_unique<PelquinApplication>(argc, argv);
        app->setApplicationName("pelquin");
        // The program ends only through "Quit" or a failure, so sharing is always stopped first.
        app->setQuitOnLastWindowClosed(false);
        app->setWindowIcon(load_app_icon());
        window = make_window();
        window->show();
        const int code = app->exec();
        logger().info("Application closed with exit code: " + std::to_string(code));
        return code;
    } catch (...) {
        fail_startup(std::current_exception(), window.get());
    }
}

}  // namespace

void run_application(int& argc, char** argv, const WindowFactory& make_window) {
    try {
        setup_logging("pelquin");
    } catch (...) {
        const std::string text = exception_text(std::current_exception());
        std::cerr << (text.empty() ? "The log cannot be set up" : text) << std::endl;
        std::_Exit(1);
    }
    install_exception_hook();
    // Connection and reader threads may outlive the loop; leaving with _Exit keeps the logger
    // and every other static alive under them.
    EmergencyCleanup::exit_process(run_main(argc, argv, make_window));
}

}  // namespace pelquin
