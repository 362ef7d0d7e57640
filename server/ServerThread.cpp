/*
 * Runs a local HTTP server on a worker thread and lets another thread end it. run calls serve,
 * which keeps the machine awake, enters the shared folder, publishes the listener and then blocks
 * in serve_forever until stop shuts the listener down. The mutex guards the stop flag and the two
 * shared pointers, the only members that change after construction. The flag is never cleared, so
 * each period of sharing needs a new object.
 */
#include "server/ServerThread.h"

#include "errors/error_handler.h"
#include "platform/wakelock.h"
#include "server/AuthHandler.h"
#include "server/ThreadedTCPServer.h"

#include <botan/auto_rng.h>
#include <botan/bcrypt.h>
#include <botan/mem_ops.h>
#include <QFile>

#include <filesystem>

namespace pelquin {

namespace {

// Runs in the constructor, so the thread that creates the object pays for the hashing: cost 12
// means 2^12 = 4096 rounds.
std::string bcrypt_hash(const QString& password) {
    std::string text = password.toStdString();  // UTF-8
    Botan::AutoSeeded_RNG rng;
    std::string hash = Botan::generate_bcrypt(text, rng, 12, 'b');
    Botan::secure_scrub_memory(text.data(), text.size());
    return hash;
}

}  // namespace

ServerThread::ServerThread(int port, const QString& username, const QString& password,
                           const QString& directory, bool use_auth)
    : port(port),
      username(username),
      password(bcrypt_hash(password)),
      directory(directory),
      use_auth(use_auth) {}

ServerThread::~ServerThread() {
    // Pairs with the end of run: what run did is visible here even to tools that cannot see the
    // synchronisation inside QThread::wait.
    const std::lock_guard<std::mutex> lock(mutex_);
}

void ServerThread::run() {
    ErrorHandler::handle_error("SERVER_START_ERROR", [this] { serve(); });
    const std::lock_guard<std::mutex> done(mutex_);
}

void ServerThread::serve() {
    auto lock_keeper = std::make_shared<WakeLockManager>();
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        wake_lock = lock_keeper;
    }
    lock_keeper->prevent_sleep();
    try {
        // The working folder belongs to the whole process, and each connection reads it afresh.
        // Changing it elsewhere while serving would change what later connections are given.
        std::filesystem::current_path(
            std::filesystem::path(QFile::encodeName(directory).toStdString()));
        const std::string user = username.toStdString();
        const std::string hash = password;
        const bool auth = use_auth;
        auto listener = std::make_shared<ThreadedTCPServer>(
            "127.0.0.1", static_cast<unsigned short>(port),
            [user, hash, auth](boost::asio::ip::tcp::socket& connection, const std::string& peer) {
                // The document root is the working folder at the moment the handler is made.
                AuthHandler handler(connection, peer, std::filesystem::current_path(), user, hash,
                                    auth);
                handler.handle();
            });
        {
            // Testing the flag and publishing the listener under one lock leaves no gap: either
            // stop came first and is seen here, or stop finds the listener in server.
            const std::lock_guard<std::mutex> lock(mutex_);
            if (stop_requested_) {
                listener->server_close();
                lock_keeper->allow_sleep();
                return;
            }
            server = listener;
        }
        Q_EMIT status_signal(QStringLiteral("Server started on http://127.0.0.1:%1").arg(port));
        listener->serve_forever();
    } catch (...) {
        lock_keeper->allow_sleep();
        throw;
    }
    lock_keeper->allow_sleep();
}

void ServerThread::stop() {
    std::shared_ptr<ThreadedTCPServer> listener;
    std::shared_ptr<WakeLockManager> lock_keeper;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_requested_ = true;
        // Copies are taken so that the calls below run without the mutex yet still own their
        // objects. This does not wait for the thread to finish.
        listener = server;
        lock_keeper = wake_lock;
    }
    if (!listener) {
        return;
    }
    listener->shutdown();
    listener->server_close();
    Q_EMIT status_signal(QStringLiteral("Server stopped"));
    if (lock_keeper) {
        lock_keeper->allow_sleep();
    }
}

}  // namespace pelquin
