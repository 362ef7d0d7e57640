#pragma once

#include "server/AuthHandler.h"
#include "server/ThreadedTCPServer.h"

#include <botan/auto_rng.h>
#include <botan/bcrypt.h>

#include <QByteArray>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace pelquin::test {

// Texts for QCOMPARE, which prints QByteArray but not std::string; a missing header as "<none>".
inline QByteArray q(const std::string& text) {
    return QByteArray::fromStdString(text);
}
inline QByteArray q(const std::string* text) {
    return text ? q(*text) : QByteArray("<none>");
}

// A listener on 127.0.0.1 at a free port that runs AuthHandler on `root`, served on a thread of
// its own for the life of the object.
class ServerFixture {
public:
    ServerFixture(const std::filesystem::path& root, bool use_auth = false,
                  const std::string& username = {}, const std::string& password_hash = {})
        : server_(std::make_unique<ThreadedTCPServer>(
              "127.0.0.1", 0,
              [root, use_auth, username, password_hash](boost::asio::ip::tcp::socket& connection,
                                                        const std::string& peer) {
                  AuthHandler handler(connection, peer, root, username, password_hash, use_auth);
                  handler.handle();
              })),
          loop_([this] { server_->serve_forever(std::chrono::milliseconds(50)); }) {}

    ~ServerFixture() {
        server_->shutdown();
        loop_.join();
        server_->server_close();
    }

    unsigned short port() const { return server_->server_address().port(); }

    // A bcrypt hash at the product's cost, made once per process.
    static const std::string& hash_of_secret() {
        static const std::string hash = [] {
            Botan::AutoSeeded_RNG rng;
            return Botan::generate_bcrypt("s3cret:x", rng, 12, 'b');
        }();
        return hash;
    }

private:
    std::unique_ptr<ThreadedTCPServer> server_;
    std::thread loop_;
};

}  // namespace pelquin::test
