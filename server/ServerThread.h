#pragma once

#include <QString>
#include <QThread>

#include <memory>
#include <mutex>
#include <string>

namespace pelquin {

class ThreadedTCPServer;
class WakeLockManager;

// The worker thread that serves the shared folder on 127.0.0.1 for one period of sharing.
class ServerThread : public QThread {
    Q_OBJECT

public:
    // Hashes the password (bcrypt, cost 12); the typed text is kept nowhere.
    ServerThread(int port, const QString& username, const QString& password,
                 const QString& directory, bool use_auth);
    ~ServerThread() override;

    // Ends serving, or keeps run from serving when it has not begun yet; from the GUI thread.
    void stop();

    // The bcrypt hash of the password.
    const std::string& password_hash() const { return password; }

Q_SIGNALS:
    void status_signal(const QString& text);
    void error_signal(const QString& text);

protected:
    void run() override;

private:
    void serve();

    const int port;
    const QString username;
    const std::string password;
    const QString directory;
    const bool use_auth;

    std::mutex mutex_;
    bool stop_requested_ = false;
    std::shared_ptr<ThreadedTCPServer> server;
    std::shared_ptr<WakeLockManager> wake_lock;
};

}  // namespace pelquin
