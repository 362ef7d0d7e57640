#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace pelquin {

// A TCP listener that serves each accepted connection on a detached thread of its own.
class ThreadedTCPServer {
public:
    // Called on the connection's thread with the connection and the peer's address as text.
    using HandlerFactory =
        std::function<void(boost::asio::ip::tcp::socket& connection, const std::string& peer)>;

    static constexpr int LISTEN_BACKLOG = 128;
    static constexpr int BUFFER_SIZE = 262144;

    // Binds and listens; throws when either fails, leaving no socket open.
    ThreadedTCPServer(const std::string& host, unsigned short port, HandlerFactory factory);
    ~ThreadedTCPServer();
    ThreadedTCPServer(const ThreadedTCPServer&) = delete;
    ThreadedTCPServer& operator=(const ThreadedTCPServer&) = delete;

    // Accepts connections until shutdown is asked, looking for it every `poll_interval`. Returns
    // at once when shutdown was asked before it began.
    void serve_forever(std::chrono::milliseconds poll_interval = std::chrono::milliseconds(500));
    // Asks the loop to stop and waits until it has; from any thread but the loop's.
    void shutdown();
    void server_close();
    boost::asio::ip::tcp::endpoint server_address() const { return address_; }

private:
    void server_bind(const boost::asio::ip::tcp::endpoint& endpoint);
    bool shutdown_requested();
    void process_request(boost::asio::ip::tcp::socket socket);

    std::shared_ptr<boost::asio::io_context> io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<const HandlerFactory> factory_;
    boost::asio::ip::tcp::endpoint address_;
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool shutdown_request_ = false;
    bool serving_ = false;
};

}  // namespace pelquin
