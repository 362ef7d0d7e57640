#include "server/ThreadedTCPServer.h"

#include "errors/error_handler.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/socket_base.hpp>

#include <system_error>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#include <csignal>
#endif

namespace pelquin {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::size_t CONNECTION_STACK_SIZE = 1024 * 1024;

// What a connection thread uses, kept alive by the thread itself: the server may be gone long
// before the connection ends. The context is declared first, so it outlives the socket.
struct Connection {
    std::shared_ptr<asio::io_context> io;
    tcp::socket socket;
    std::shared_ptr<const ThreadedTCPServer::HandlerFactory> factory;
    std::string peer;
};

// A write to a visitor who went away must fail with EPIPE on this thread, not end the process.
void block_sigpipe() {
#ifndef _WIN32
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
#endif
}

// Waits up to `timeout` for the listening socket to become readable.
bool wait_for_connection(tcp::acceptor::native_handle_type handle,
                         std::chrono::milliseconds timeout) {
#ifdef _WIN32
    WSAPOLLFD entry{handle, POLLRDNORM, 0};
    return ::WSAPoll(&entry, 1, static_cast<INT>(timeout.count())) > 0;
#else
    pollfd entry{handle, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(timeout.count())) > 0;
#endif
}

void serve_connection(const std::shared_ptr<Connection>& connection) {
    block_sigpipe();
    try {
        (*connection->factory)(connection->socket, connection->peer);
    } catch (...) {
        logger().error("Error handling request: " + exception_text(std::current_exception()),
                       std::current_exception());
    }
    boost::system::error_code ignored;
    connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
    connection->socket.close(ignored);
}

#ifndef _WIN32
void* connection_thread_entry(void* argument) {
    const std::unique_ptr<std::shared_ptr<Connection>> owned(
        static_cast<std::shared_ptr<Connection>*>(argument));
    serve_connection(*owned);
    return nullptr;
}
#endif

// A detached thread with a 1 MiB stack (the Windows default): glibc's default of 8 MiB does not
// fit its cache of freed stacks, and mapping and unmapping one per connection halved the rate
// of short requests.
void spawn_connection_thread(std::shared_ptr<Connection> connection) {
#ifdef _WIN32
    std::thread(serve_connection, std::move(connection)).detach();
#else
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, CONNECTION_STACK_SIZE);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    auto owned = std::make_unique<std::shared_ptr<Connection>>(std::move(connection));
    pthread_t thread;
    const int result = pthread_create(&thread, &attributes, connection_thread_entry, owned.get());
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        throw std::system_error(result, std::generic_category(),
                                "cannot create a connection thread");
    }
    owned.release();  // the thread owns it now
#endif
}

}  // namespace

ThreadedTCPServer::ThreadedTCPServer(const std::string& host, unsigned short port,
                                     HandlerFactory factory)
    : io_(std::make_shared<asio::io_context>(1)),
      acceptor_(*io_),
      factory_(std::make_shared<const HandlerFactory>(std::move(factory))) {
    try {
        server_bind(tcp::endpoint(asio::ip::make_address_v4(host), port));
        acceptor_.listen(LISTEN_BACKLOG);
    } catch (...) {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        throw;
    }
}

ThreadedTCPServer::~ThreadedTCPServer() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

void ThreadedTCPServer::server_bind(const tcp::endpoint& endpoint) {
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::receive_buffer_size(BUFFER_SIZE));
    acceptor_.set_option(asio::socket_base::send_buffer_size(BUFFER_SIZE));
    acceptor_.set_option(tcp::no_delay(true));
#ifdef _WIN32
    // Windows lets SO_REUSEADDR take over a port in use; this option forbids exactly that.
    acceptor_.set_option(
        asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true));
#else
    acceptor_.set_option(asio::socket_base::reuse_address(true));
#endif
    acceptor_.bind(endpoint);
    address_ = acceptor_.local_endpoint();
}

bool ThreadedTCPServer::shutdown_requested() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return shutdown_request_;
}

void ThreadedTCPServer::serve_forever(std::chrono::milliseconds poll_interval) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (shutdown_request_) {
            return;
        }
        serving_ = true;
    }
    struct Done {
        ThreadedTCPServer& server;
        ~Done() {
            const std::lock_guard<std::mutex> lock(server.mutex_);
            server.serving_ = false;
            server.stopped_.notify_all();
        }
    } done{*this};

    acceptor_.non_blocking(true);
    while (!shutdown_requested()) {
        if (!wait_for_connection(acceptor_.native_handle(), poll_interval)) {
            continue;
        }
        // Take every connection that is waiting, so a burst never overflows the backlog.
        while (true) {
            boost::system::error_code ec;
            tcp::socket socket(*io_);
            acceptor_.accept(socket, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                break;
            }
            if (ec) {
                logger().error("Error accepting connection: " + ec.message());
                // Out of descriptors, for instance: give the connections in flight time to end.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                break;
            }
            socket.non_blocking(false, ec);
            process_request(std::move(socket));
        }
    }
}

void ThreadedTCPServer::process_request(tcp::socket socket) {
    try {
        boost::system::error_code ec;
        const auto peer = socket.remote_endpoint(ec);
        if (ec) {
            throw boost::system::system_error(ec, "cannot read the peer address");
        }
        auto connection = std::make_shared<Connection>(
            Connection{io_, std::move(socket), factory_, peer.address().to_string()});
        spawn_connection_thread(std::move(connection));
    } catch (...) {
        // The connection is closed by its owner going out of scope; the loop goes on.
        logger().error("Error accepting connection: " + exception_text(std::current_exception()),
                       std::current_exception());
    }
}

void ThreadedTCPServer::shutdown() {
    std::unique_lock<std::mutex> lock(mutex_);
    shutdown_request_ = true;
    stopped_.wait(lock, [this] { return !serving_; });
}

void ThreadedTCPServer::server_close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

}  // namespace pelquin
