/*
 * Answers one HTTP request on a connected socket with a file, a folder's index page, a redirect or
 * an error page. Control runs from handle through read_request, which fills command, path and
 * requestline, to do_GET or do_HEAD. Both go through send_head, which writes the head and returns
 * a Body; do_GET alone passes that to copy_body. An answer is built in a fixed order:
 * send_response starts the head, send_header appends to it and end_headers writes it, so body
 * bytes may follow only after end_headers. Write failures surface as exceptions, with a vanished
 * visitor kept apart from other errors.
 */
#include "server/SimpleHTTPRequestHandler.h"

#include "server/ClientDisconnected.h"
#include "server/ContentType.h"
#include "server/HttpText.h"
#include "server/PathTranslation.h"

#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <system_error>
#include <vector>

#ifdef __linux__
#include <sys/sendfile.h>
#endif

namespace pelquin {

namespace {

namespace asio = boost::asio;

bool is_disconnect(const boost::system::error_code& ec) {
    return ec == asio::error::broken_pipe || ec == asio::error::connection_reset ||
           ec == asio::error::connection_aborted || ec == asio::error::eof ||
           ec == asio::error::not_connected || ec == asio::error::shut_down;
}

// Splits write failures in two, so that callers can treat a visitor who left as ClientDisconnected
// and everything else as a real error.
[[noreturn]] void throw_write_error(const boost::system::error_code& ec) {
    if (is_disconnect(ec)) {
        throw ClientDisconnected(ec.message());
    }
    throw std::system_error(ec, "cannot write to the connection");
}

std::string explanation(int code) {
    switch (code) {
        case 400:
            return "Bad request syntax or unsupported method.";
        case 401:
            return "No permission -- see authorization schemes.";
        case 403:
            return "Request forbidden -- authorization will not help.";
        case 404:
            return "Nothing matches the given URI.";
        case 414:
            return "The request line is too long.";
        case 416:
            return "Cannot satisfy request range.";
        case 431:
            return "The request headers are too large.";
        case 500:
            return "Server got itself in trouble.";
        case 501:
            return "Server does not support this operation.";
        case 505:
            return "Cannot fulfill request.";
        default:
            return http_text::reason_phrase(code) + ".";
    }
}

// The message can hold text from the request, such as the method name in a 501, so it is escaped
// before it enters the page.
std::string error_page(int code, const std::string& message) {
    const std::string text = std::to_string(code);
    return "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<title>Error response</title>\n</head>\n<body>\n<h1>Error response</h1>\n"
           "<p>Error code: " +
           text + "</p>\n<p>Message: " + http_text::html_escape(message) +
           ".</p>\n<p>Error code explanation: " + text + " - " +
           http_text::html_escape(explanation(code)) + "</p>\n</body>\n</html>\n";
}

}  // namespace

// Keeps a reference to the socket, not the socket itself: the connection must outlive the handler.
SimpleHTTPRequestHandler::SimpleHTTPRequestHandler(asio::ip::tcp::socket& connection,
                                                   std::string peer_address,
                                                   std::filesystem::path directory)
    : connection(connection),
      client_address(std::move(peer_address)),
      directory(std::move(directory)) {}

void SimpleHTTPRequestHandler::handle() {
    handle_one_request();
}

bool SimpleHTTPRequestHandler::read_request() {
    std::string received;
    char chunk[4096];
    // Scanning the empty string gives the loop its starting state before anything is read.
    HeadScan scan = scan_head(received);
    while (scan.state == HeadScan::State::NeedMore) {
        boost::system::error_code ec;
        const std::size_t n = connection.read_some(asio::buffer(chunk), ec);
        if (ec == asio::error::eof) {
            return false;  // gone before a whole request arrived: nobody to answer
        }
        if (ec) {
            throw std::system_error(ec, "cannot read the request");
        }
        const std::size_t before = received.size();
        received.append(chunk, n);
        // The state changes only with a line end or at a limit: a visitor who sends one byte at
        // a time must not make every byte cost a scan of everything received.
        const auto crossed = [&](std::size_t limit) {
            // True only for the read that carries the total over the limit. With a limit of 100,
            // growing from 90 to 110 bytes gives true, and the next read, starting at 110, gives
            // false.
            return before <= limit && received.size() > limit;
        };
        // Only the n new bytes are searched for a line end; the earlier ones were searched when
        // they arrived.
        if (std::memchr(chunk, '\n', n) != nullptr || crossed(MAX_REQUEST_LINE + 1) ||
            crossed(MAX_HEAD_BYTES)) {
            scan = scan_head(received);
        }
    }
    if (scan.state == HeadScan::State::Refused) {
        // Set before send_error, because log_request puts requestline in the access log.
        requestline = scan.error->request_line;
        send_error(scan.error->code, scan.error->message);
        return false;
    }
    // Only the head is parsed; bytes that arrived behind it in the same read are left out.
    auto parsed = parse_request_head(std::string_view(received).substr(0, scan.head_size));
    if (auto* error = std::get_if<HeadError>(&parsed)) {
        requestline = error->request_line;
        send_error(error->code, error->message);
        return false;
    }
    // request_ keeps the target as parsed, while path is a copy that may be changed below.
    request_ = std::move(std::get<RequestHead>(parsed));
    command = request_.method;
    requestline = request_.request_line;
    path = request_.target;
    // "//host/x" would otherwise be read as an address with a host part.
    if (path.size() >= 2 && path[0] == '/' && path[1] == '/') {
        // The whole run of leading slashes becomes one: "//host/x" gives rest 2 and the path
        // "/host/x", and "///" gives npos and the path "/".
        const auto rest = path.find_first_not_of('/');
        path = "/" + (rest == std::string::npos ? std::string() : path.substr(rest));
    }
    return true;
}

void SimpleHTTPRequestHandler::handle_one_request() {
    if (!read_request()) {
        return;
    }
    if (command == "GET") {
        do_GET();
    } else if (command == "HEAD") {
        do_HEAD();
    } else {
        send_error(501, "Unsupported method (" + command + ")");
    }
}

void SimpleHTTPRequestHandler::do_GET() {
    const Body body = send_head();
    copy_body(body);
}

void SimpleHTTPRequestHandler::do_HEAD() {
    // The returned Body is dropped, so a HEAD answer has the same head as GET, Content-Length
    // included, but no content.
    send_head();
}

void SimpleHTTPRequestHandler::log_message(const std::string& message) {
    std::cerr << client_address << " - - [" << http_text::http_date_now() << "] "
              << http_text::escape_control(message) << '\n';
}

// The base class offers no listings. The empty result tells send_head and copy_body that the
// answer is already complete.
std::optional<std::string> SimpleHTTPRequestHandler::list_directory(const std::filesystem::path&) {
    send_error(404, "No permission to list directory");
    return std::nullopt;
}

void SimpleHTTPRequestHandler::send_response(int code, const std::string& message) {
    log_request(code);
    // Assigns instead of appending, so a head that was begun but not ended is discarded here.
    head_ = "HTTP/1.0 " + std::to_string(code) + " " +
            (message.empty() ? http_text::reason_phrase(code) : message) + "\r\n";
    send_header("Server", SERVER_VERSION);
    send_header("Date", http_text::http_date_now());
    // Neither the edge in front of the tunnel nor a browser may keep a copy of any answer.
    send_header("Cache-Control", "private, no-store");
}

void SimpleHTTPRequestHandler::send_header(const std::string& name, const std::string& value) {
    head_ += name;
    head_ += ": ";
    head_ += value;
    head_ += "\r\n";
}

void SimpleHTTPRequestHandler::end_headers() {
    head_ += "\r\n";
    std::string head;
    // The swap leaves head_ empty for a later answer. head_sent_ is set before the write, so it is
    // true even when the write throws: part of the head may have left by then.
    head.swap(head_);
    head_sent_ = true;
    write(head);
}

void SimpleHTTPRequestHandler::send_error(int code, const std::string& message) {
    const std::string text = message.empty() ? http_text::reason_phrase(code) : message;
    log_message("code " + std::to_string(code) + ", message " + text);
    // Gets the original message, perhaps empty, since send_response falls back to the same reason
    // phrase as text does.
    send_response(code, message);
    send_header("Connection", "close");
    const std::string body = error_page(code, text);
    send_header("Content-Type", "text/html;charset=utf-8");
    send_header("Content-Length", std::to_string(body.size()));
    end_headers();
    // command is still empty when read_request refused the head, so those answers carry the page.
    if (command != "HEAD") {
        write(body);
    }
}

void SimpleHTTPRequestHandler::log_request(int code) {
    log_message("\"" + requestline + "\" " + std::to_string(code) + " -");
}

// Each early return leaves Body empty after a complete answer, except the listing, which hands
// over its page in bytes. copy_body therefore needs no status code to know what to write.
SimpleHTTPRequestHandler::Body SimpleHTTPRequestHandler::send_head() {
    Body body;
    auto local = translate_path(path);
    if (!local) {
        send_error(404, "File not found");
        return body;
    }
    std::error_code ec;
    if (std::filesystem::is_directory(*local, ec)) {
        // The slash belongs before the query: for "/docs?x=1" split is 5, path_part is "/docs" and
        // location becomes "/docs/?x=1". Without the redirect, relative links in the folder's page
        // would resolve against the parent.
        const auto split = path.find_first_of("?#");
        const std::string path_part = path.substr(0, split);
        if (path_part.empty() || path_part.back() != '/') {
            const std::string location =
                path_part + "/" + (split == std::string::npos ? "" : path.substr(split));
            // A browser reads "//x" and "/\x" as another host.
            if (location.size() >= 2 && (location[1] == '/' || location[1] == '\\')) {
                send_error(404, "File not found");
                return body;
            }
            send_response(301);
            send_header("Location", location);
            send_header("Content-Length", "0");
            end_headers();
            return body;
        }
        bool index_found = false;
        for (const char* index : {"index.html", "index.htm"}) {
            const auto candidate = *local / index;
            if (std::filesystem::is_regular_file(candidate, ec)) {
                // From here the index file is treated like a requested file, so its type, size and
                // date are those of the index. "index.html" wins when both exist.
                local = candidate;
                index_found = true;
                break;
            }
        }
        if (!index_found) {
            body.bytes = list_directory(*local);
            return body;
        }
    }
    // Folders have been dealt with above, so a trailing slash here follows something that is not a
    // folder.
    const std::string text = local->string();
    if (!text.empty() && text.back() == '/') {
        send_error(404, "File not found");
        return body;
    }
    std::optional<ReadOnlyFile> file;
    try {
        // Opened before any head is written, so a failure can still be answered with a 404.
        file.emplace(*local);
    } catch (const std::filesystem::filesystem_error&) {
        send_error(404, "File not found");
        return body;
    }
    if (!file->is_regular()) {
        send_error(404, "File not found");
        return body;
    }
    const std::int64_t modified = file->modified_seconds();
    const std::string* since = request_.header("If-Modified-Since");
    // If-None-Match takes precedence over the date in HTTP, so its presence alone turns the date
    // check off.
    if (since != nullptr && request_.header("If-None-Match") == nullptr) {
        const auto date = http_text::parse_http_date(*since);
        // An equal time counts as unchanged: with a date of 1000, a file modified at 1000 gives
        // 304 and one modified at 1001 gives 200. A date that cannot be parsed is ignored and the
        // file is sent.
        if (date && modified <= *date) {
            send_response(304);
            end_headers();
            return body;
        }
    }
    // Read once and used for both Content-Length and the later send_file, so a file that grows
    // meanwhile does not send more than was announced.
    body.file_size = file->size();
    send_response(200);
    send_header("Content-type", guess_type(*local));
    send_header("Content-Length", std::to_string(body.file_size));
    send_header("Last-Modified", http_text::http_date(modified));
    end_headers();
    body.file.emplace(std::move(*file));
    return body;
}

void SimpleHTTPRequestHandler::copy_body(const Body& body) {
    // Neither is set after an error, a redirect or a 304, and then nothing is written.
    if (body.bytes) {
        write(*body.bytes);
    } else if (body.file) {
        send_file(*body.file, 0, body.file_size, 1 << 20);
    }
}

std::optional<std::filesystem::path> SimpleHTTPRequestHandler::translate_path(
    std::string_view request_path) const {
    if (WINDOWS_FILE_NAMES) {
        // Names are checked on the translated relative path, before it is joined to the document
        // root. send_head turns the empty result into a 404.
        const auto relative = translated_relative(request_path);
        if (!relative || windows_unservable_path(*relative)) {
            return std::nullopt;
        }
    }
    return pelquin::translate_path(request_path, directory);
}

std::string SimpleHTTPRequestHandler::guess_type(const std::filesystem::path& path) const {
    return pelquin::guess_type(path.filename().string());
}

void SimpleHTTPRequestHandler::write(std::string_view bytes) {
    boost::system::error_code ec;
    // asio::write repeats partial sends until all bytes are out or an error occurs, so no count
    // has to be checked.
    asio::write(connection, asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec) {
        throw_write_error(ec);
    }
}

std::uint64_t SimpleHTTPRequestHandler::send_file(const ReadOnlyFile& file, std::uint64_t offset,
                                                  std::uint64_t length, std::uint64_t piece) {
    std::uint64_t sent = 0;
#ifdef __linux__
    // Zero-copy: the socket takes the file's pages as they are when they leave, so a host who
    // truncates a file while it is sent may give the visitor zeros where the page was cut.
    while (sent < length) {
        const auto count = static_cast<std::size_t>(std::min(piece, length - sent));
        // Recomputed on each pass from what was really sent, since sendfile may take less than
        // count. With offset 100 and 40 bytes sent, the next pass starts at 140. Passing a
        // position also leaves the file's own offset alone.
        auto position = static_cast<off_t>(offset + sent);
        const ssize_t n =
            ::sendfile(connection.native_handle(), file.native_handle(), &position, count);
        if (n == 0) {
            break;  // the file has become shorter
        }
        if (n < 0) {
            // Interrupted before anything was sent, so the same piece is tried again.
            if (errno == EINTR) {
                continue;
            }
            const boost::system::error_code ec(errno, boost::system::system_category());
            // sendfile has no flag to suppress SIGPIPE. EPIPE can be seen here because
            // serve_connection blocks that signal on the connection's thread.
            if (errno == EPIPE || errno == ECONNRESET || errno == ECONNABORTED) {
                throw_write_error(ec);
            }
            // Anything else (a read failure of the file above all) is no disconnect.
            throw std::system_error(errno, std::generic_category(), "cannot send file");
        }
        sent += static_cast<std::uint64_t>(n);
    }
#else
    // Holds at least one byte even for length 0, and no more than length when that is smaller than
    // piece.
    std::vector<char> buffer(
        static_cast<std::size_t>(std::min(piece, std::max<std::uint64_t>(length, 1))));
    while (sent < length) {
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - sent));
        const std::size_t n = file.read_at(offset + sent, buffer.data(), count);
        if (n == 0) {
            break;
        }
        write(std::string_view(buffer.data(), n));
        sent += n;
    }
#endif
    return sent;
}

bool SimpleHTTPRequestHandler::peer_connected() {
    boost::system::error_code ec;
    char byte = 0;
    // Without this the receive below would wait until a silent visitor sent something.
    connection.non_blocking(true, ec);
    if (ec) {
        return false;
    }
    // Peeking leaves the byte in the socket for a later read.
    connection.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, ec);
    boost::system::error_code ignored;
    // Blocking mode must come back: sendfile on a non-blocking socket can fail with EAGAIN, which
    // send_file throws as an error.
    connection.non_blocking(false, ignored);
    // would_block means open but silent, so it counts as connected. An end of stream or a reset
    // does not.
    return !ec || ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace pelquin
