#pragma once

#include "platform/ChildProcess.h"
#include "platform/FileHandle.h"
#include "tunnel/OutputQueue.h"

#include <QRegularExpression>
#include <QString>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pelquin {

// Counted failed attempts after which the supervisor gives up.
inline constexpr int CLOUDFLARED_RECONNECT_ATTEMPTS = 5;
// Seconds of pause after a failed attempt and after a child that ended by itself.
inline constexpr int CLOUDFLARED_RECONNECT_DELAY = 5;

// Runs cloudflared as a hidden child against the local server's port, relays its output, emits
// the first tunnel address it reads, retries failed runs and stops the child on request.
class CloudflaredThread : public QThread {
    Q_OBJECT

public:
    CloudflaredThread(QString cloudflared_path, int local_port, QObject* parent = nullptr);
    // With another pause between attempts than CLOUDFLARED_RECONNECT_DELAY (for tests); the
    // texts still name the product's delay.
    CloudflaredThread(QString cloudflared_path, int local_port,
                      std::chrono::milliseconds reconnect_delay, QObject* parent = nullptr);
    ~CloudflaredThread() override;

    // Ends supervision and the current child: SIGTERM, up to 5 seconds, then SIGKILL. After
    // stop() and wait() no child of this supervisor runs, and none is launched any more.
    void stop();

    // Launches the child with all three streams piped, detached from the terminal.
    static std::shared_ptr<ChildProcess> create_hidden_process(
        const std::vector<std::string>& command);
    // The bodies of the reader threads: every line of the stream, tagged, until its end.
    static void enqueue_output(FileHandle stream, std::shared_ptr<OutputQueue> queue,
                               std::uint64_t child);
    static void enqueue_error(FileHandle stream, std::shared_ptr<OutputQueue> queue,
                              std::uint64_t child);

Q_SIGNALS:
    void update_signal(QString text);
    void tunnel_url_signal(QString url);
    void error_signal(QString text);

protected:
    void run() override;

private:
    enum class Outcome { Found, Ended, Stopped };

    void supervise();
    Outcome attempt(int number);
    std::shared_ptr<ChildProcess> launch(const std::vector<std::string>& command);
    void start_readers(ChildProcess& child, std::uint64_t id);
    Outcome watch(ChildProcess& child, std::uint64_t id);
    // True when the entry gave the tunnel address.
    bool handle_entry(const OutputEntry& entry, std::uint64_t current);
    void pause() const;
    void end_child(ChildProcess& child) const;

    const QString cloudflared_path;
    const int local_port;
    std::shared_ptr<ChildProcess> process;  // under process_mutex
    std::atomic<bool> is_running{false};
    const std::shared_ptr<OutputQueue> output_queue;
    const QRegularExpression url_pattern;

    const std::chrono::milliseconds reconnect_delay_;
    std::mutex process_mutex_;
    bool stop_requested_ = false;  // under process_mutex_; never cleared
    std::uint64_t launches_ = 0;   // run's thread only
};

}  // namespace pelquin
