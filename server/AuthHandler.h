#pragma once

#include "server/SimpleHTTPRequestHandler.h"

#include <cstdint>
#include <string>

namespace pelquin {

// The request handler of the file server: the Host check, the credential gate, the routes of GET
// and HEAD, the archive and the file download.
class AuthHandler : public SimpleHTTPRequestHandler {
public:
    static constexpr std::uint64_t chunk_size = 8388608;  // 8 MiB: the largest piece sent at once

    AuthHandler(boost::asio::ip::tcp::socket& connection, std::string peer_address,
                std::filesystem::path directory, std::string username, std::string password,
                bool use_auth = true);

    void handle() override;

protected:
    void log_message(const std::string& message) override;
    std::optional<std::string> list_directory(const std::filesystem::path& path) override;
    void do_GET() override;
    void do_HEAD() override;
    void do_AUTHHEAD();
    void handle_file_request(const std::filesystem::path& path);
    void serve_zip();
    bool is_local_request() const;

private:
    // The Host check and the credential gate; false when an answer (403 or 401) was given.
    bool admitted(bool with_body);
    void get_route();
    void send_file_body(const ReadOnlyFile& file, std::uint64_t offset, std::uint64_t length);

    const std::string username;
    const std::string password;  // bcrypt hash
    const bool use_auth;
};

}  // namespace pelquin
