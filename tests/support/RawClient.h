#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelquin::test {

// One HTTP answer as it came over the wire.
struct RawResponse {
    std::string raw;
    std::string status_line;  // without the line end
    int code = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string body;

    // The first header of that name (compared without case), or nullptr.
    const std::string* header(std::string_view name) const;
    std::vector<std::string> header_names() const;
};

// Closes `fd` (with an RST instead of a FIN when `reset`) and sets it to -1; nothing when it is
// already -1.
void close_socket(int& fd, bool reset);

// A blocking loopback client that sends exact bytes and sees exact bytes.
class RawClient {
public:
    // Connects to 127.0.0.1:port, from `local_address` when one is given (e.g. 127.0.0.2).
    explicit RawClient(unsigned short port, const std::string& local_address = {});
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void send(std::string_view bytes);
    // Everything until the server closes (a safety timeout of 60 s ends a hung read).
    std::string read_all();
    // At least `count` bytes (fewer only when the server closes first).
    std::string read_at_least(std::size_t count);
    // Closes at once; with reset, with an RST instead of a FIN.
    void close(bool reset = false);

    // Sends the request, reads the whole answer and parses it.
    static RawResponse exchange(unsigned short port, std::string_view request,
                                const std::string& local_address = {});
    static RawResponse parse(const std::string& raw);

private:
    int fd_ = -1;
};

// "GET <target> HTTP/1.0" with the given header lines, ended by the blank line.
std::string request(const std::string& method, const std::string& target,
                    const std::vector<std::string>& header_lines = {});

}  // namespace pelquin::test
