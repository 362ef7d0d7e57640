/*
 * Supervises a cloudflared child from a thread of its own until the child prints its tunnel
 * address. Each attempt launches a child and two detached reader threads, which put its output on
 * a shared queue as tagged lines; the supervising thread takes them, relays them as signals and
 * looks for the address. Once it is found the supervising thread ends, while the child runs on
 * until stop() or the destructor ends it. A mutex orders launches against stop(), and the loops
 * check is_running.
 */
#include "tunnel/CloudflaredThread.h"

#include "build_config.h"
#include "errors/error_handler.h"
#include "tunnel/LineSplitter.h"
#include "tunnel/TunnelUrl.h"

#include <QFile>

#include <stdexcept>
#include <thread>
#include <utility>

namespace pelquin {

namespace {

using namespace std::chrono_literals;

// Longest time the watch blocks before it polls the child again; a wake() cuts it short.
constexpr auto QUEUE_WAIT = 500ms;
// 50 checks with pauses of 100 ms give the child about 5 seconds to end after terminate().
constexpr int STOP_CHECKS = 50;
constexpr auto STOP_CHECK_PAUSE = 100ms;
// A killed child ends at once; this only bounds the wait for a child the system cannot end.
constexpr auto KILLED_CHILD_WAIT = 5s;

QString tunnel_domain() {
    return QString::fromUtf8(build::QUICK_TUNNEL_DOMAIN);
}

// The path as the system spells it: the file name's own bytes on POSIX, UTF-8 for the wide-
// character launch on Windows.
std::string native_path(const QString& path) {
#ifdef _WIN32
    return path.toStdString();
#else
    return QFile::encodeName(path).toStdString();
#endif
}

// For the log only: the child gets its arguments as a vector, so spaces in them need no quoting
// here.
std::string join(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& part : parts) {
        joined += (joined.empty() ? "" : " ") + part;
    }
    return joined;
}

// Body of both readers. It owns the stream and reads until 0 bytes mark the end. Bytes are cut
// into lines before they are decoded, so a UTF-8 character split between two reads arrives whole.
// Exceptions are caught here because one that escapes a thread's function ends the whole program.
void read_lines(FileHandle stream, const std::shared_ptr<OutputQueue>& queue, std::uint64_t child,
                const QString& tag, const std::string& failure) {
    const auto put = [&](const std::string& line) {
        queue->put({child, tag,
                    QString::fromLocal8Bit(line.data(), static_cast<int>(line.size())).trimmed()});
    };
    try {
        LineSplitter splitter;
        std::vector<char> buffer(65536);
        for (;;) {
            const std::size_t got = stream.read_some(buffer.data(), buffer.size());
            if (got == 0) {
                break;
            }
            for (const auto& line : splitter.feed(std::string_view(buffer.data(), got))) {
                put(line);
            }
        }
        // The stream may end without a line break, and what was written after the last one still
        // counts as a line.
        if (const auto last = splitter.finish()) {
            put(*last);
        }
    } catch (...) {
        const auto error = std::current_exception();
        logger().error(failure + exception_text(error), error);
    }
    stream.close();
    queue->wake();  // the child is ending: the watch need not sit out its wait
}

}  // namespace

CloudflaredThread::CloudflaredThread(QString cloudflared_path, int local_port, QObject* parent)
    : CloudflaredThread(std::move(cloudflared_path), local_port,
                        std::chrono::seconds(CLOUDFLARED_RECONNECT_DELAY), parent) {}

CloudflaredThread::CloudflaredThread(QString cloudflared_path, int local_port,
                                     std::chrono::milliseconds reconnect_delay, QObject* parent)
    : QThread(parent),
      cloudflared_path(std::move(cloudflared_path)),
      local_port(local_port),
      output_queue(std::make_shared<OutputQueue>()),
      url_pattern(tunnel_url_pattern(tunnel_domain())),
      reconnect_delay_(reconnect_delay) {
    // The parameter of the same name has been moved from and hides the member, hence this->.
    logger().info("CloudflaredThread initialized with path: " +
                  this->cloudflared_path.toStdString() + ", port: " + std::to_string(local_port));
}

CloudflaredThread::~CloudflaredThread() {
    // isRunning() alone is not enough: after an address was found, run() has returned while the
    // child still runs. An empty poll() means that it has not ended.
    bool child_alive = false;
    {
        const std::lock_guard<std::mutex> lock(process_mutex_);
        child_alive = process && !process->poll();
    }
    // A supervisor never leaves a child behind, even when its owner forgot to stop it.
    if (isRunning() || child_alive) {
        stop();
    }
    // A QThread must not be destroyed while it runs, and run() uses this object's members to the
    // end.
    wait();
}

std::shared_ptr<ChildProcess> CloudflaredThread::create_hidden_process(
    const std::vector<std::string>& command) {
    ChildProcessOptions options;
    options.pipe_streams = true;
    options.detached = true;
    return std::make_shared<ChildProcess>(command, options);
}

void CloudflaredThread::enqueue_output(FileHandle stream, std::shared_ptr<OutputQueue> queue,
                                       std::uint64_t child) {
    read_lines(std::move(stream), queue, child, QStringLiteral("out"), "Error reading output: ");
}

void CloudflaredThread::enqueue_error(FileHandle stream, std::shared_ptr<OutputQueue> queue,
                                      std::uint64_t child) {
    read_lines(std::move(stream), queue, child, QStringLiteral("err"),
               "Error reading error output: ");
}

void CloudflaredThread::run() {
    ErrorHandler::handle_error("CLOUDFLARE_CONNECTION_ERROR", [this] { supervise(); });
    // A supervisor runs once: what the child writes from now on is read and dropped.
    output_queue->close();
}

// Repeats attempts until one finds an address, stop() is called or five have failed. A failure is
// an exception out of attempt(), such as the one for a non-zero exit code. A child that exits with
// 0 is replaced after a pause without being counted, so the attempt number stays the same.
// Failures 1 to 4 each announce a retry and pause; the fifth emits error_signal and throws.
void CloudflaredThread::supervise() {
    {
        const std::lock_guard<std::mutex> lock(process_mutex_);
        // stop() may have come before this thread got here; setting is_running without this check
        // would undo it.
        if (stop_requested_) {
            return;  // stopped before it began: nothing is launched
        }
        is_running = true;
    }
    int failures = 0;
    while (failures < CLOUDFLARED_RECONNECT_ATTEMPTS && is_running) {
        try {
            const Outcome outcome = attempt(failures + 1);
            if (outcome == Outcome::Found) {
                return;
            }
            if (outcome == Outcome::Ended) {
                pause();  // a child that keeps ending by itself must not spin
            }
            // After Stopped, is_running is false and the loop condition ends the loop.
            continue;
        } catch (...) {
            ++failures;
            const auto error = std::current_exception();
            logger().error("Cloudflared error on attempt " + std::to_string(failures) + ": " +
                               exception_text(error),
                           error);
        }
        // A failure during a stop is neither announced nor retried.
        if (!is_running) {
            return;
        }
        if (failures < CLOUDFLARED_RECONNECT_ATTEMPTS) {
            Q_EMIT update_signal(QStringLiteral("Retrying in %1 seconds... (attempt %2/%3)")
                                     .arg(CLOUDFLARED_RECONNECT_DELAY)
                                     .arg(failures)
                                     .arg(CLOUDFLARED_RECONNECT_ATTEMPTS));
            pause();
            continue;
        }
        logger().error("Maximum retry attempts reached");
        const QString message =
            QStringLiteral("Failed to establish Cloudflare tunnel after maximum retries");
        Q_EMIT error_signal(message);
        throw PelquinError("CLOUDFLARE_CONNECTION_ERROR", message.toStdString());
    }
}

// Takes one child from launch to outcome. Found leaves it running, Ended means that it exited with
// 0, and Stopped means that stop() was called. Any other exit code is thrown, for supervise() to
// count.
CloudflaredThread::Outcome CloudflaredThread::attempt(int number) {
    logger().info("Starting Cloudflared tunnel attempt " + std::to_string(number));
    Q_EMIT update_signal(QStringLiteral("Starting Cloudflare tunnel (attempt %1)").arg(number));
    const std::vector<std::string> arguments{"tunnel", "--no-autoupdate", "--url",
                                             "http://127.0.0.1:" + std::to_string(local_port)};
    logger().debug("Executing command: " + cloudflared_path.toStdString() + " " + join(arguments));
    std::vector<std::string> command{native_path(cloudflared_path)};
    command.insert(command.end(), arguments.begin(), arguments.end());
    // Ids start at 1 and are not reused, so a late line from an earlier child can be told from the
    // current one's.
    const std::uint64_t id = ++launches_;
    const auto child = launch(command);
    if (!child) {
        return Outcome::Stopped;
    }
    try {
        start_readers(*child, id);
    } catch (...) {
        end_child(*child);  // an unwatched child must not outlive its attempt
        throw;
    }
    const Outcome outcome = watch(*child, id);
    if (outcome != Outcome::Ended) {
        return outcome;
    }
    const int code = child->poll().value_or(-1);
    // Has to come before the code is judged: a child ended by stop() may exit with a non-zero
    // code, which is no failed attempt.
    if (!is_running) {
        return Outcome::Stopped;
    }
    if (code == 0) {
        return Outcome::Ended;
    }
    // The reader drains standard error as it comes, so nothing of it is left unread here.
    const std::string reason = "Cloudflared process failed with exit code " + std::to_string(code);
    logger().error(reason + ": ");
    throw std::runtime_error(reason);
}

std::shared_ptr<ChildProcess> CloudflaredThread::launch(const std::vector<std::string>& command) {
    // Launching under the mutex that stop() takes first: either stop() sees this child and ends
    // it, or the child is never launched.
    const std::lock_guard<std::mutex> lock(process_mutex_);
    if (!is_running) {
        return nullptr;
    }
    // The member lets stop() and the destructor find the child; the returned pointer shares its
    // ownership with the attempt.
    process = create_hidden_process(command);
    return process;
}

void CloudflaredThread::start_readers(ChildProcess& child, std::uint64_t id) {
    // Each stream needs its own reader, because a full pipe would block the child's writes. The
    // threads use only static functions, their own stream and a shared queue, so they may outlast
    // this object.
    std::thread(&CloudflaredThread::enqueue_output, child.take_stdout(), output_queue, id).detach();
    std::thread(&CloudflaredThread::enqueue_error, child.take_stderr(), output_queue, id).detach();
}

// Polls the child and waits for one line in turn. Lines still queued when the child ends stay
// there; the next watch takes them first, and handle_entry() tells them apart by id.
CloudflaredThread::Outcome CloudflaredThread::watch(ChildProcess& child, std::uint64_t id) {
    while (is_running) {
        if (child.poll()) {
            return Outcome::Ended;
        }
        const auto entry = output_queue->take(QUEUE_WAIT);
        if (entry && handle_entry(*entry, id)) {
            return Outcome::Found;
        }
    }
    return Outcome::Stopped;
}

// Logs and relays a line before comparing ids, so an earlier child's last lines still reach
// update_signal. The address may come from either stream. An exception is logged and the line
// passed over, so it neither ends the watch nor counts as a failed attempt.
bool CloudflaredThread::handle_entry(const OutputEntry& entry, std::uint64_t current) {
    try {
        if (entry.tag == QLatin1String("out")) {
            logger().debug("Cloudflared output: " + entry.line.toStdString());
            Q_EMIT update_signal(QStringLiteral("Cloudflared: ") + entry.line);
        } else {
            logger().warning("Cloudflared error: " + entry.line.toStdString());
            Q_EMIT update_signal(QStringLiteral("Cloudflared warning: ") + entry.line);
        }
        if (entry.child != current) {
            return false;  // a dead child's address is never shown
        }
        const auto address = find_tunnel_url(url_pattern, tunnel_domain(), entry.line);
        if (!address) {
            return false;
        }
        logger().info("Found tunnel URL: " + address->toStdString());
        Q_EMIT tunnel_url_signal(*address);
        return true;
    } catch (...) {
        const auto error = std::current_exception();
        logger().error("Error processing output: " + exception_text(error), error);
        return false;
    }
}

// Called without process_mutex_ held, so that stop() need not wait out the delay to get the lock.
void CloudflaredThread::pause() const {
    std::this_thread::sleep_for(reconnect_delay_);
}

// Keeps its exceptions to itself: attempt() calls it while handling an error that it then
// rethrows, and a second one would take that error's place.
void CloudflaredThread::end_child(ChildProcess& child) const {
    try {
        child.kill();
        child.wait_for(KILLED_CHILD_WAIT);
    } catch (...) {
        const auto error = std::current_exception();
        logger().error("Error stopping Cloudflared tunnel: " + exception_text(error), error);
    }
}

// Blocks its caller for about 5 seconds at most if the child ends after terminate(), and up to
// about 5 more if it has to be killed. The child is copied out under the mutex, so the waiting is
// done without the lock.
void CloudflaredThread::stop() {
    logger().info("Stopping Cloudflared tunnel");
    std::shared_ptr<ChildProcess> child;
    {
        const std::lock_guard<std::mutex> lock(process_mutex_);
        stop_requested_ = true;
        is_running = false;
        child = process;
    }
    // Comes after is_running is cleared: a watch woken earlier would find it still true and wait
    // again.
    output_queue->wake();
    // process is set at a launch and not reset, so null means that no child was launched.
    if (!child) {
        logger().info("No Cloudflared tunnel process to stop");
        Q_EMIT update_signal(QStringLiteral("No Cloudflare tunnel process to stop"));
        return;
    }
    try {
        Q_EMIT update_signal(QStringLiteral("Stopping Cloudflare tunnel..."));
        child->terminate();
        for (int check = 0; check < STOP_CHECKS; ++check) {
            if (child->poll()) {
                logger().info("Cloudflared tunnel stopped gracefully");
                Q_EMIT update_signal(QStringLiteral("Cloudflare tunnel stopped successfully"));
                return;
            }
            std::this_thread::sleep_for(STOP_CHECK_PAUSE);
        }
        child->kill();
        // Collected here so that no ended child lingers in the process table.
        child->wait_for(KILLED_CHILD_WAIT);
        logger().warning("Cloudflared tunnel required force termination");
        Q_EMIT update_signal(QStringLiteral("Cloudflare tunnel forcefully terminated"));
    } catch (...) {
        const auto error = std::current_exception();
        const std::string reason = exception_text(error);
        logger().error("Error stopping Cloudflared tunnel: " + reason, error);
        Q_EMIT error_signal(QStringLiteral("Error stopping Cloudflare tunnel: ") +
                            QString::fromStdString(reason));
    }
}

}  // namespace pelquin
