/*
 * Checks and parses the head of an HTTP request in two stages. scan_head is given the bytes
 * received so far, from the first one on, and keeps nothing between calls, so it can be called
 * again as the buffer grows. Once it reports Complete, the first head_size bytes are ready for
 * parse_request_head, which has Beast do the parsing and copies the outcome into a RequestHead.
 * Both stages put the request line through check_request_line, so they refuse it with the same
 * codes and texts.
 */
#include "server/RequestHead.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>

namespace pelquin {

namespace {

namespace http = boost::beast::http;

std::string_view first_line(std::string_view received, std::size_t newline) {
    auto line = received.substr(0, newline);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < line.size()) {
        // Runs of blanks count as one separator, and blanks at either end yield no empty word.
        const auto start = line.find_first_not_of(' ', pos);
        if (start == std::string_view::npos) {
            break;
        }
        const auto end = line.find(' ', start);
        out.push_back(line.substr(start, end == std::string_view::npos ? end : end - start));
        pos = end == std::string_view::npos ? line.size() : end;
    }
    return out;
}

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<HeadError> check_request_line(std::string_view line) {
    // An owned copy, because the error may outlive the receive buffer that the line points into.
    const std::string text(line);
    const auto parts = words(line);
    if (parts.size() == 2) {
        return HeadError{400, "Bad HTTP/0.9 request type", text};
    }
    if (parts.size() != 3) {
        return HeadError{400, "Bad request syntax", text};
    }
    const auto version = parts[2];
    const auto dot = version.find('.');
    // The order of the tests matters: "HTTP/" holds no dot, so once the prefix matches, the dot is
    // at 5 or later and dot - 5 cannot wrap. "HTTP/1.x" fails here with 400, while "HTTP/2.0"
    // passes and gets 505 below.
    if (version.substr(0, 5) != "HTTP/" || dot == std::string_view::npos ||
        !all_digits(version.substr(5, dot - 5)) || !all_digits(version.substr(dot + 1))) {
        return HeadError{400, "Bad request version", text};
    }
    // Only HTTP/1.0 and HTTP/1.1 are spoken; any other well-formed version is refused as such.
    if (version != "HTTP/1.0" && version != "HTTP/1.1") {
        return HeadError{505, "Invalid HTTP version", text};
    }
    return std::nullopt;
}

}  // namespace

// The pointer leads into headers, so it holds only while this head lives and its headers stay
// unchanged.
const std::string* RequestHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (boost::beast::iequals(key, boost::beast::string_view(name.data(), name.size()))) {
            return &value;
        }
    }
    return nullptr;
}

HeadScan scan_head(std::string_view received) {
    HeadScan scan;
    const auto newline = received.find('\n');
    if (newline == std::string_view::npos) {
        // The one extra byte leaves room for a CR whose LF has not arrived: 8193 bytes may still
        // be a line of 8192, but 8194 cannot.
        if (received.size() > MAX_REQUEST_LINE + 1) {
            scan.state = HeadScan::State::Refused;
            scan.error = HeadError{414, "", ""};
        }
        return scan;
    }
    const auto line = first_line(received, newline);
    if (line.size() > MAX_REQUEST_LINE) {
        scan.state = HeadScan::State::Refused;
        scan.error = HeadError{414, "", ""};
        return scan;
    }
    if (auto error = check_request_line(line)) {
        scan.state = HeadScan::State::Refused;
        scan.error = std::move(error);
        return scan;
    }
    // The head ends at the first empty line (CRLF or a bare LF).
    std::size_t lines = 0;
    std::size_t pos = newline + 1;
    while (true) {
        const auto next = received.find('\n', pos);
        if (next == std::string_view::npos) {
            break;
        }
        const auto length = next - pos;
        if (length == 0 || (length == 1 && received[pos] == '\r')) {
            scan.state = HeadScan::State::Complete;
            scan.head_size = next + 1;
            return scan;
        }
        // Counts the lines after the request line, so 100 are accepted and the 101st is refused,
        // even if the blank line has not come yet.
        if (++lines > MAX_HEADER_COUNT) {
            scan.state = HeadScan::State::Refused;
            scan.error = HeadError{431, "Too many headers", std::string(line)};
            return scan;
        }
        pos = next + 1;
    }
    // Reached only while the blank line is missing; it stops a sender from growing the head
    // without end.
    if (received.size() > MAX_HEAD_BYTES) {
        scan.state = HeadScan::State::Refused;
        scan.error = HeadError{431, "Request header fields too large", std::string(line)};
    }
    return scan;
}

std::variant<RequestHead, HeadError> parse_request_head(std::string_view head) {
    const auto newline = head.find('\n');
    const std::string line(
        first_line(head, newline == std::string_view::npos ? head.size() : newline));
    if (auto error = check_request_line(line)) {
        return *error;
    }
    http::request_parser<http::empty_body> parser;
    // Comes to 65536 + 8192 + 4 = 73732 bytes, above the size at which scan_head gives up waiting.
    parser.header_limit(static_cast<std::uint32_t>(MAX_HEAD_BYTES + MAX_REQUEST_LINE + 4));
    parser.eager(false);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(head.data(), head.size()), ec);
    // Must come before the general test of ec, which would turn an oversized head into a 400.
    if (ec == http::error::header_limit) {
        return HeadError{431, "Request header fields too large", line};
    }
    if (ec || !parser.is_header_done()) {
        return HeadError{400, "Bad request syntax", line};
    }
    const auto& message = parser.get();
    RequestHead request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.version = message.version();
    request.request_line = line;
    // A repeated header keeps an entry for each occurrence. The text is copied because the parser
    // that owns it ends with this function.
    for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return request;
}

}  // namespace pelquin
