#pragma once

#include "errors/PelquinError.h"

#include <spdlog/logger.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pelquin {

enum class LogLevel { Debug, Info, Warning, Error, Critical };

// The program's one logger. Messages are taken verbatim (never as format strings), and no call
// ever throws: a record that cannot be written is lost.
class Logger {
public:
    void debug(const std::string& message) noexcept { log(LogLevel::Debug, message); }
    void info(const std::string& message) noexcept { log(LogLevel::Info, message); }
    void warning(const std::string& message) noexcept { log(LogLevel::Warning, message); }
    void error(const std::string& message, std::exception_ptr detail = nullptr) noexcept {
        log(LogLevel::Error, message, std::move(detail));
    }
    void critical(const std::string& message, std::exception_ptr detail = nullptr) noexcept {
        log(LogLevel::Critical, message, std::move(detail));
    }
    // With a detail, the record is followed by lines that name the exception's type and text;
    // record and detail are written as one piece.
    void log(LogLevel level, const std::string& message,
             std::exception_ptr detail = nullptr) noexcept;

    void set_backend(std::shared_ptr<spdlog::logger> backend) noexcept;
    std::shared_ptr<spdlog::logger> backend() const noexcept;

private:
    std::shared_ptr<spdlog::logger> backend_;
};

// The one logger; it writes nothing until setup_logging has run.
Logger& logger();

inline constexpr std::uintmax_t LOG_ROTATION_SIZE = 10485760;
inline constexpr int LOG_BACKUP_COUNT = 5;

// The folder of the log below the user's home folder (home/Library/Logs/<app>, or
// home/AppData/Local/<app> on Windows); throws when no home folder can be found.
std::string log_folder(const std::string& app_name);

// Creates the log folder and opens <folder>/<app_name>.log for appending; throws when either
// fails. Returns the program's logger.
Logger& setup_logging(const std::string& app_name);

// The demangled type and the text of an exception, as written after a record.
std::string exception_detail(const std::exception_ptr& error);
// The text of an exception (what()), or an empty text for one that is not a std::exception.
std::string exception_text(const std::exception_ptr& error);

// Where a guarded failure came from; failures of request handling that repeat the text of an
// open box are logged only, so visitors cannot stack dialogs on the host's screen.
enum class ErrorSource { Application, Request };

class ErrorHandler {
public:
    using Callback = std::function<void(const PelquinError&)>;

    static const std::vector<std::pair<std::string, std::string>>& ERROR_MESSAGES();
    static std::string get_user_friendly_message(const std::string& error_type);
    // Logs "<error_type>: <details>" at ERROR with the detail of the exception being handled.
    static void log_error(const std::string& error_type, const std::string& exception_details,
                          const std::exception_ptr& error = std::current_exception()) noexcept;
    static void set_error_callback(Callback callback);
    // Runs the callback on the GUI thread: directly there, through a queued hand-over from any
    // other thread (returning at once).
    static void show_error_dialog(const PelquinError& error,
                                  ErrorSource source = ErrorSource::Application) noexcept;
    // Runs operation; a failure is logged and shown instead of escaping. Never throws.
    static void handle_error(const std::string& error_type, const std::function<void()>& operation,
                             ErrorSource source = ErrorSource::Application) noexcept;
};

}  // namespace pelquin
