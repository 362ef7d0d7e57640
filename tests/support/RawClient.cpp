/*
 * Talks to a local server over a plain IPv4 socket, so that tests control each byte sent and can
 * inspect the answer unaltered. exchange() runs the usual path: connect in the constructor, send,
 * read until the server closes, then parse. Socket errors become std::runtime_error with the errno
 * text, apart from interrupted calls, which are retried, and a reset while reading, which counts
 * as the end.
 */
#include "support/RawClient.h"

#include <QByteArray>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace pelquin::test {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // std::tolower needs a value in the unsigned char range, and a plain char may be negative.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The pointer leads into `headers`, so it is valid only while this response lives and its headers
// stay unchanged.
const std::string* RawResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequal(key, name)) {
            return &value;
        }
    }
    return nullptr;
}

std::vector<std::string> RawResponse::header_names() const {
    std::vector<std::string> names;
    for (const auto& entry : headers) {
        names.push_back(entry.first);
    }
    return names;
}

RawClient::RawClient(unsigned short port, const std::string& local_address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        fail("socket");
    }
    // Applies to each recv: after 60 s without data it fails, and read_at_least throws.
    timeval timeout{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (!local_address.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, local_address.c_str(), &local.sin_addr);
        // The local port is left at 0, so the system picks a free one.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            fail("bind");
        }
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        fail("connect");
    }
}

RawClient::~RawClient() {
    close();
}

void RawClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test process. A call may take only part of the bytes, hence the loop.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("send");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// May return more than `count`, since each recv takes up to 64 KiB. The surplus is in the result
// and not kept for the next call.
std::string RawClient::read_at_least(std::size_t count) {
    std::string out;
    char buffer[65536];
    while (out.size() < count) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == ECONNRESET) {
                break;
            }
            fail("recv");
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::string RawClient::read_all() {
    // The largest size_t is never reached, so only a close, a reset or an error ends the read.
    return read_at_least(static_cast<std::size_t>(-1));
}

void close_socket(int& fd, bool reset) {
    if (fd < 0) {
        return;
    }
    if (reset) {
        // Lingering for zero seconds drops unsent data and makes the close send an RST.
        linger option{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    }
    ::close(fd);
    // Makes a second call harmless, such as the destructor's after an explicit close().
    fd = -1;
}

void RawClient::close(bool reset) {
    close_socket(fd_, reset);
}

RawResponse RawClient::exchange(unsigned short port, std::string_view request,
                                const std::string& local_address) {
    RawClient client(port, local_address);
    client.send(request);
    return parse(client.read_all());
}

RawResponse RawClient::parse(const std::string& raw) {
    RawResponse response;
    response.raw = raw;
    const auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) {
        return response;
    }
    response.body = raw.substr(head_end + 4);
    std::size_t pos = 0;
    bool first = true;
    while (pos < head_end) {
        auto end = raw.find("\r\n", pos);
        if (end == std::string::npos || end > head_end) {
            end = head_end;
        }
        const std::string line = raw.substr(pos, end - pos);
        pos = end + 2;
        if (first) {
            response.status_line = line;
            const auto blank = line.find(' ');
            if (blank != std::string::npos) {
                response.code = std::atoi(line.c_str() + blank + 1);
            }
            first = false;
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string value = line.substr(colon + 1);
        // Only one space goes; further ones stay visible to the test.
        if (!value.empty() && value.front() == ' ') {
            value.erase(0, 1);
        }
        response.headers.emplace_back(line.substr(0, colon), value);
    }
    return response;
}

// Header lines come without their line ends, and a body, if wanted, is appended by the caller.
std::string request(const std::string& method, const std::string& target,
                    const std::vector<std::string>& header_lines) {
    std::string text = method + " " + target + " HTTP/1.0\r\n";
    for (const auto& line : header_lines) {
        text += line + "\r\n";
    }
    return text + "\r\n";
}

}  // namespace pelquin::test
