#pragma once

// What a supervisor tells the window, collected on the test's (GUI) thread through queued
// connections, so nothing races with the supervisor's own thread.

#include "build_config.h"
#include "errors/error_handler.h"
#include "support/DialogRecorder.h"
#include "support/LogCapture.h"
#include "support/SystemChecks.h"
#include "tunnel/CloudflaredThread.h"

#include <QCoreApplication>
#include <QStringList>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <memory>

namespace pelquin::test {

// The log and the boxes of a supervisor suite: made once for the suite, the log marked and the
// boxes cleared before each test.
struct SuiteRecorders {
    std::unique_ptr<LogCapture> log;
    std::uintmax_t log_from = 0;
    std::unique_ptr<DialogRecorder> boxes;

    void start() {
        log = std::make_unique<LogCapture>();
        boxes = std::make_unique<DialogRecorder>();
    }
    void stop() {
        boxes.reset();
        log.reset();
    }
    void begin_test() {
        log_from = log->mark();
        boxes->clear();
    }
};

inline QString domain() {
    return QString::fromUtf8(build::QUICK_TUNNEL_DOMAIN);
}
inline QString tunnel_address(const QString& label) {
    return QStringLiteral("https://") + label + "." + domain();
}
inline std::string tunnel_address_text(const char* label) {
    return tunnel_address(label).toStdString();
}

class TunnelObserver {
public:
    explicit TunnelObserver(CloudflaredThread& thread) {
        QObject::connect(&thread, &CloudflaredThread::update_signal, &receiver_,
                         [this](const QString& text) { events << "update: " + text; });
        QObject::connect(&thread, &CloudflaredThread::tunnel_url_signal, &receiver_,
                         [this](const QString& url) { events << "url: " + url; });
        QObject::connect(&thread, &CloudflaredThread::error_signal, &receiver_,
                         [this](const QString& text) { events << "error: " + text; });
    }

    // Delivers what the supervisor's thread has posted so far.
    static void deliver() { QCoreApplication::sendPostedEvents(); }

    QStringList updates() const { return with_prefix("update: "); }
    QStringList urls() const { return with_prefix("url: "); }
    QStringList errors() const { return with_prefix("error: "); }
    // Events other than relayed output lines.
    QStringList own_events() const {
        QStringList own;
        for (const QString& event : events) {
            if (!event.startsWith("update: Cloudflared: ") &&
                !event.startsWith("update: Cloudflared warning: ")) {
                own << event;
            }
        }
        return own;
    }

    QStringList events;

private:
    QStringList with_prefix(const QString& prefix) const {
        QStringList found;
        for (const QString& event : events) {
            if (event.startsWith(prefix)) {
                found << event.mid(prefix.size());
            }
        }
        return found;
    }

    QObject receiver_;
};

}  // namespace pelquin::test
