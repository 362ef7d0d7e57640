#pragma once

#include "server/ReadOnlyFile.h"
#include "server/RequestHead.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelquin {

// Our HTTP/1.0 file handler: reads one request of a connection and answers it from the files
// below a document root. Subclasses override the routes and hooks.
class SimpleHTTPRequestHandler {
public:
    inline static const std::string SERVER_VERSION = "Pelquin";

    SimpleHTTPRequestHandler(boost::asio::ip::tcp::socket& connection, std::string peer_address,
                             std::filesystem::path directory);
    virtual ~SimpleHTTPRequestHandler() = default;
    SimpleHTTPRequestHandler(const SimpleHTTPRequestHandler&) = delete;
    SimpleHTTPRequestHandler& operator=(const SimpleHTTPRequestHandler&) = delete;

    // Reads and answers the connection's single request.
    virtual void handle();

protected:
    // What the folder-and-file answer leaves to be written after its head.
    struct Body {
        std::optional<ReadOnlyFile> file;
        std::uint64_t file_size = 0;
        std::optional<std::string> bytes;
    };

    // Reads the request head; false when there is nothing to dispatch (the peer closed early, or
    // the parser refused the request and the error answer was given).
    bool read_request();
    void handle_one_request();

    virtual void do_GET();
    virtual void do_HEAD();
    // The access-log hook; every log message of the handler passes through it.
    virtual void log_message(const std::string& message);
    // The page of a folder, with its head already written; empty when an error was answered.
    virtual std::optional<std::string> list_directory(const std::filesystem::path& path);

    // Response primitives: the head is collected and goes out in one write at end_headers.
    void send_response(int code, const std::string& message = {});
    void send_header(const std::string& name, const std::string& value);
    void end_headers();
    void send_error(int code, const std::string& message = {});
    void log_request(int code);

    // The head of the folder-and-file answer for the request path: a redirect, an index file, the
    // listing or a plain file (200 or 304); returns what still has to be written.
    Body send_head();
    void copy_body(const Body& body);

    // Below the document root; empty when the path cannot name a file (decoded NUL, or a name
    // that Windows cannot serve).
    std::optional<std::filesystem::path> translate_path(std::string_view request_path) const;
    std::string guess_type(const std::filesystem::path& path) const;

    // The response stream. Throws ClientDisconnected when the visitor has gone, std::system_error
    // for any other failure.
    void write(std::string_view bytes);
    // Sends `length` bytes of `file` from `offset` in pieces of at most `piece` bytes (zero-copy
    // on Linux); stops early when the file has become shorter. Returns the bytes sent.
    std::uint64_t send_file(const ReadOnlyFile& file, std::uint64_t offset, std::uint64_t length,
                            std::uint64_t piece);
    // Whether the visitor is still connected, asked without blocking.
    bool peer_connected();

    const RequestHead& request() const { return request_; }
    bool head_sent() const { return head_sent_; }

    boost::asio::ip::tcp::socket& connection;
    const std::string client_address;
    const std::filesystem::path directory;
    std::string command;
    std::string path;
    std::string requestline;

private:
    RequestHead request_;
    std::string head_;
    bool head_sent_ = false;
};

}  // namespace pelquin
