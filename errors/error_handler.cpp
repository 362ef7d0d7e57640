/*
 * Turns failures into log records and, once a callback is set, into dialogs on the GUI thread.
 * handle_error runs an operation, logs what escapes it and passes it to show_error_dialog. On the
 * GUI thread that calls deliver directly; elsewhere it stores the failure in DialogState::pending
 * and posts deliver_next_pending, which takes one entry and delivers it. Records go through the
 * one Logger, whose backend is built by setup_logging and swapped in atomically; before that they
 * are dropped.
 */
#include "errors/error_handler.h"

#include "errors/RotatingFileSink.h"

#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif
#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace pelquin {

namespace fs = std::filesystem;

namespace {

// %* in the pattern: the upper-case level names of the log format.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        const std::string_view name = level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
    }
    // pattern_formatter clones its custom flags when it is cloned itself. This flag has no state
    // of its own, so a fresh object is enough.
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelNameFlag>();
    }

private:
    static std::string_view level_name(spdlog::level::level_enum level) {
        // Trace shares the name DEBUG, and whatever is not listed, critical included, reads
        // CRITICAL.
        switch (level) {
            case spdlog::level::trace:
            case spdlog::level::debug:
                return "DEBUG";
            case spdlog::level::info:
                return "INFO";
            case spdlog::level::warn:
                return "WARNING";
            case spdlog::level::err:
                return "ERROR";
            default:
                return "CRITICAL";
        }
    }
};

// Critical leaves the switch for the final return, so a value outside the enumerators is logged as
// critical too. Without a default, the compiler can warn when a new level is not handled.
spdlog::level::level_enum to_spdlog(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return spdlog::level::debug;
        case LogLevel::Info:
            return spdlog::level::info;
        case LogLevel::Warning:
            return spdlog::level::warn;
        case LogLevel::Error:
            return spdlog::level::err;
        case LogLevel::Critical:
            break;
    }
    return spdlog::level::critical;
}

// Gives "pelquin::PelquinError" for "N7pelquin12PelquinErrorE". The mangled name is returned
// unchanged when it cannot be converted or the compiler has no such ABI.
std::string demangle(const char* name) {
#if defined(__GNUG__)
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so the deleter has to be std::free, not
    // delete.
    std::unique_ptr<char, void (*)(void*)> readable(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    if (status == 0 && readable) {
        return readable.get();
    }
#endif
    return name;
}

// Works only inside a catch block, because the ABI call reports the exception being handled at
// that moment. It also names types that do not derive from std::exception, such as "int" for a
// thrown int.
std::string current_exception_type() {
#if defined(__GNUG__)
    if (const std::type_info* type = abi::__cxa_current_exception_type()) {
        return demangle(type->name());
    }
#endif
    return "unknown exception";
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    // Unset and empty variables look the same to callers; constructing a std::string from the null
    // pointer would be undefined.
    return value ? value : "";
}

// Without a home folder the log would land in the working folder (the shared folder, later),
// so the account's own home is asked for, and failing that the set-up fails.
fs::path home_folder() {
#ifdef _WIN32
    std::string home = environment("USERPROFILE");
    if (home.empty() && !environment("HOMEPATH").empty()) {
        // Plain concatenation, because HOMEPATH brings its own leading separator: "C:" and
        // "\Users\me" give "C:\Users\me".
        home = environment("HOMEDRIVE") + environment("HOMEPATH");
    }
#else
    std::string home = environment("HOME");
    if (home.empty()) {
        // getpwuid returns null when the user has no entry, and its result lives in storage that
        // later calls may reuse, so the path is copied at once.
        if (const passwd* account = ::getpwuid(::getuid()); account && account->pw_dir) {
            home = account->pw_dir;
        }
    }
#endif
    if (home.empty()) {
        throw std::runtime_error("Cannot find the home folder for the log");
    }
    return fs::path(home);
}

// The state behind the dialogs. The mutex guards callback and pending; open_texts goes without it
// because only deliver, on the GUI thread, touches it. It is a multiset because Application
// failures are not filtered, so one text can be open twice.
struct DialogState {
    std::mutex mutex;
    ErrorHandler::Callback callback;
    std::multiset<std::string> open_texts;  // GUI thread only
    // Failures from other threads, in order, waiting for the GUI thread. They travel under our
    // own lock rather than inside the queued call, whose hand-over happens in Qt's locking,
    // which the thread sanitizer cannot see.
    std::deque<std::pair<PelquinError, ErrorSource>> pending;
};

DialogState& dialog_state() {
    static DialogState state;
    return state;
}

// Returns a copy so that the callback runs without the lock. Held during a dialog, the lock would
// block other threads that report failures, and a callback that called set_error_callback would
// deadlock.
ErrorHandler::Callback current_callback() {
    auto& state = dialog_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.callback;
}

// Runs on the GUI thread.
void deliver(const PelquinError& error, ErrorSource source) {
    auto callback = current_callback();
    if (!callback) {
        return;
    }
    auto& open = dialog_state().open_texts;
    // A text can already be open here when the callback runs a nested event loop, as a modal box
    // does, and that loop delivers the next failure. Application failures are shown even then.
    if (source == ErrorSource::Request && open.count(error.message) > 0) {
        logger().info("Error dialog already shown, not shown again: " + error.message);
        return;
    }
    // The iterator is kept so that the erase below removes this entry alone; erasing by value
    // would also drop an equal text whose box is still open.
    const auto it = open.insert(error.message);
    // An exception must not skip the erase: the text would stay listed as open, and later Request
    // failures with it would never be shown.
    try {
        callback(error);
    } catch (...) {
        logger().error("Failed to show error dialog: " + exception_text(std::current_exception()));
    }
    open.erase(it);
}

// Runs on the GUI thread, once per failure handed over.
void deliver_next_pending() {
    auto& state = dialog_state();
    std::unique_lock<std::mutex> lock(state.mutex);
    if (state.pending.empty()) {
        return;
    }
    const auto [error, source] = std::move(state.pending.front());
    state.pending.pop_front();
    // Unlocked before delivery, because deliver takes the same non-recursive mutex to read the
    // callback and may then stay in a dialog for long.
    lock.unlock();
    deliver(error, source);
}

}  // namespace

void Logger::log(LogLevel level, const std::string& message, std::exception_ptr detail) noexcept {
    try {
        // This shared_ptr keeps the backend alive for the whole call, even if set_backend replaces
        // it on another thread meanwhile.
        const auto sink_logger = backend();
        if (!sink_logger) {
            return;
        }
        if (!detail) {
            // The string_view argument selects the overload that takes plain text, so braces in a
            // message or file name are not read as format fields.
            sink_logger->log(to_spdlog(level), std::string_view(message));
            return;
        }
        const std::string full =
            message + spdlog::details::os::default_eol + exception_detail(detail);
        sink_logger->log(to_spdlog(level), std::string_view(full));
    } catch (...) {
        // Logging never fails its caller.
    }
}

void Logger::set_backend(std::shared_ptr<spdlog::logger> backend) noexcept {
    // backend_ is an ordinary shared_ptr, so every access has to use the atomic functions, as here
    // and in backend(); a plain read beside this store would be a data race.
    std::atomic_store(&backend_, std::move(backend));
}

std::shared_ptr<spdlog::logger> Logger::backend() const noexcept {
    return std::atomic_load(&backend_);
}

Logger& logger() {
    static Logger instance;
    return instance;
}

std::string log_folder(const std::string& app_name) {
#ifdef _WIN32
    return (home_folder() / "AppData" / "Local" / app_name).string();
#else
    return (home_folder() / "Library" / "Logs" / app_name).string();
#endif
}

// The new backend is complete before it is installed, so when the folder or the file fails, the
// exception leaves the logger as it was. Calling it again replaces the backend.
Logger& setup_logging(const std::string& app_name) {
    const fs::path folder = log_folder(app_name);
    fs::create_directories(folder);
    auto sink = std::make_shared<RotatingFileSink>(folder / (app_name + ".log"), LOG_ROTATION_SIZE,
                                                   LOG_BACKUP_COUNT);
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flag '*' has to be registered before set_pattern, which compiles the pattern with the
    // flags known at that time. A line ends like "pelquin - WARNING - text".
    formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %* - %v");
    sink->set_formatter(std::move(formatter));
    sink->set_level(spdlog::level::debug);
    auto backend = std::make_shared<spdlog::logger>(app_name, std::move(sink));
    backend->set_level(spdlog::level::debug);
    backend->flush_on(spdlog::level::debug);
    logger().set_backend(std::move(backend));
    return logger();
}

// An exception_ptr gives no direct access to its object, so it is rethrown and caught here, which
// also makes it the current exception that current_exception_type needs. A
// std::runtime_error("disk full") gives "std::runtime_error: disk full"; a null pointer gives an
// empty text.
std::string exception_detail(const std::exception_ptr& error) {
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return current_exception_type() + ": " + e.what();
    } catch (...) {
        return current_exception_type();
    }
}

std::string exception_text(const std::exception_ptr& error) {
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return {};
    }
}

// The catalogue of codes and user texts, built on first use. Keep the "UNKNOWN_ERROR" entry:
// get_user_friendly_message takes its fallback from it.
const std::vector<std::pair<std::string, std::string>>& ErrorHandler::ERROR_MESSAGES() {
    static const std::vector<std::pair<std::string, std::string>> messages = {
        {"CLOUDFLARE_CONNECTION_ERROR",
         "Unable to establish a secure connection. Please check your internet connection and try "
         "again."},
        {"FILE_SERVER_START_ERROR",
         "Unable to start the file server. This could be due to another application using the "
         "same port. Please close other applications and try again."},
        {"DIRECTORY_ACCESS_ERROR",
         "The selected folder cannot be accessed. Please ensure you have the necessary "
         "permissions and the folder exists."},
        {"AUTHENTICATION_ERROR",
         "Invalid username or password. Please check your credentials and try again."},
        {"PORT_ERROR",
         "Unable to find an available port. Please close some applications and try again."},
        {"SERVER_START_ERROR",
         "Failed to start the server. Please check your network settings and try again."},
        {"APPLICATION_STARTUP_ERROR",
         "The application encountered an error during startup. Please restart the application. "
         "If the problem persists, contact support."},
        {"FILE_SERVING_ERROR",
         "Error occurred while serving files. Please check file permissions and try again."},
        {"ZIP_CREATION_ERROR",
         "Unable to create ZIP file. Please ensure you have enough disk space and try again."},
        {"UI_INTERACTION_ERROR",
         "An error occurred while performing this action. Please try again."},
        {"ENCRYPTION_ERROR",
         "Failed to encrypt or decrypt data. Please restart the application. If the issue "
         "persists, contact support."},
        {"SERVER_STOP_ERROR",
         "Failed to stop the server. Please restart the application if the issue persists."},
        {"UNKNOWN_ERROR",
         "An unexpected error occurred. Please try again or contact support if the issue "
         "persists."},
        {"BUFFER_INITIALIZATION_ERROR", "Failed to initialize transfer buffers"},
        {"THREAD_INITIALIZATION_ERROR", "Failed to initialize server threads"},
        {"SOCKET_CONFIG_ERROR", "Failed to configure server socket"},
        {"RANGE_PARSING_ERROR",
         "Invalid range format in request. Please check your download manager settings."},
        {"RANGE_VALIDATION_ERROR", "Requested range is not valid for this file size."},
        {"RANGE_SERVING_ERROR", "Error occurred while streaming file range. Please try again."},
        {"TRANSFER_LIMIT_ERROR",
         "Maximum number of concurrent transfers reached. Please wait and try again."},
        {"FILE_NOT_READABLE", "Unable to read the requested file. Please check file permissions."},
        {"TRANSFER_INTERRUPTED", "File transfer was interrupted. Please try downloading again."},
        {"STREAM_ERROR",
         "Error occurred during file streaming. The connection may have been lost."},
        {"BUFFER_ERROR", "Error in file buffering. Please try again."},
        {"ZIP_STREAMING_ERROR", "Error occurred while creating zip archive. Please try again."},
        {"WAKE_LOCK_ERROR",
         "Failed to control system sleep settings. Please check your system permissions or try "
         "restarting the application."},
        {"WAKE_LOCK_ACTIVATION_ERROR",
         "Unable to prevent system from sleeping. Your file transfers will continue but your "
         "system may go to sleep."},
        {"WAKE_LOCK_DEACTIVATION_ERROR",
         "Unable to restore system sleep settings. You may need to restart your application."},
        {"CLOUDFLARE_PROCESS_ERROR",
         "The Cloudflare tunnel process failed unexpectedly. Please restart the application and "
         "try again."},
        {"DIRECTORY_LISTING_ERROR",
         "Unable to list directory contents. Please check folder permissions and try again."},
        {"AUTH_HEADER_PARSING_ERROR",
         "Invalid authentication header received. Please check your credentials and try again."},
        {"WAKE_LOCK_PLATFORM_ERROR",
         "System sleep prevention is not supported on your operating system."},
    };
    return messages;
}

// One pass finds either the code or the fallback, wherever "UNKNOWN_ERROR" stands in the list. An
// unlisted code such as "NO_SUCH_CODE" runs to the end and gets that entry's text.
std::string ErrorHandler::get_user_friendly_message(const std::string& error_type) {
    std::string fallback;
    for (const auto& [code, message] : ERROR_MESSAGES()) {
        if (code == error_type) {
            return message;
        }
        if (code == "UNKNOWN_ERROR") {
            fallback = message;
        }
    }
    return fallback;
}

void ErrorHandler::log_error(const std::string& error_type, const std::string& exception_details,
                             const std::exception_ptr& error) noexcept {
    // The logger itself does not throw, but joining the strings can, and an exception leaving a
    // noexcept function would end the process.
    try {
        logger().error(error_type + ": " + exception_details, error);
    } catch (...) {
    }
}

// An empty callback turns the dialogs off, also for failures already queued, since deliver reads
// the callback again.
void ErrorHandler::set_error_callback(Callback callback) {
    auto& state = dialog_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.callback = std::move(callback);
}

void ErrorHandler::show_error_dialog(const PelquinError& error, ErrorSource source) noexcept {
    try {
        if (!current_callback()) {
            return;
        }
        QCoreApplication* app = QCoreApplication::instance();
        // Without an application object there is no GUI thread to deliver on, so nothing is shown.
        if (app == nullptr) {
            return;
        }
        if (QThread::currentThread() == app->thread()) {
            deliver(error, source);
            return;
        }
        {
            // The entry is stored before the call is posted, so the call finds it. The block ends
            // the lock first, keeping it out of Qt's own locking.
            auto& state = dialog_state();
            const std::lock_guard<std::mutex> lock(state.mutex);
            state.pending.emplace_back(error, source);
        }
        QMetaObject::invokeMethod(app, &deliver_next_pending, Qt::QueuedConnection);
    } catch (...) {
        logger().error("Failed to show error dialog: " + exception_text(std::current_exception()));
    }
}

// A PelquinError keeps its own code and text, and error_type is ignored. Anything else is filed
// under error_type: with "PORT_ERROR", a std::runtime_error("bind failed") is logged as
// "PORT_ERROR: bind failed", while the user sees only the catalogue text for that code.
void ErrorHandler::handle_error(const std::string& error_type,
                                const std::function<void()>& operation,
                                ErrorSource source) noexcept {
    try {
        operation();
    } catch (const PelquinError& error) {
        log_error(error.error_type, error.message, std::current_exception());
        show_error_dialog(error, source);
    } catch (...) {
        const auto current = std::current_exception();
        log_error(error_type, exception_text(current), current);
        // Building the error copies strings and can throw, and a throw from this handler is not
        // caught by the try above it.
        try {
            show_error_dialog(PelquinError(error_type, get_user_friendly_message(error_type)),
                              source);
        } catch (...) {
        }
    }
}

}  // namespace pelquin
