#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pelquin {

inline constexpr std::size_t MAX_REQUEST_LINE = 8192;  // bytes, without the line end
inline constexpr std::size_t MAX_HEAD_BYTES = 65536;   // request line and headers
inline constexpr std::size_t MAX_HEADER_COUNT = 100;

// One parsed request head: what the handler knows of a request (a body is never read).
struct RequestHead {
    std::string method;
    std::string target;
    unsigned version = 10;  // 10 for HTTP/1.0, 11 for HTTP/1.1
    std::string request_line;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received

    // The value of the first header of that name (compared without case), if any.
    const std::string* header(std::string_view name) const;
};

// A request the parser refuses, and the error status to answer it with.
struct HeadError {
    int code;
    std::string message;       // reason text; empty for the standard phrase
    std::string request_line;  // what is known of the request line, for the log
};

// Where the reading of a head stands after the bytes received so far.
struct HeadScan {
    enum class State { NeedMore, Complete, Refused } state = State::NeedMore;
    std::size_t head_size = 0;  // with Complete: the bytes up to and including the blank line
    std::optional<HeadError> error;
};

// Decides from the bytes received so far whether the head is complete, needs more bytes, or is
// refused already (an over-long request line or head, too many headers, a request line that is
// not "METHOD TARGET HTTP/1.x"). Refusing early matters for HTTP/0.9 lines, whose senders wait
// for an answer without ever sending a blank line.
HeadScan scan_head(std::string_view received);

// Parses a complete head (as delimited by scan_head).
std::variant<RequestHead, HeadError> parse_request_head(std::string_view head);

}  // namespace pelquin
