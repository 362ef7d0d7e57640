#pragma once

#include "server/RequestHead.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pelquin {

// A Basic credential that cannot be read; what() is the reason, never the credential.
class MalformedCredential : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether a password matches a bcrypt hash.
using PasswordCheck = std::function<bool(const std::string& password, const std::string& hash)>;
bool bcrypt_matches(const std::string& password, const std::string& hash);

// True when the request's Basic credential names `username` and a password that matches
// `password_hash`. The password is checked only when the user name matches. Throws
// MalformedCredential for a value without a blank, undecodable Base64, text that is not UTF-8 or
// that holds no ":".
bool check_auth(const RequestHead& request, const std::string& username,
                const std::string& password_hash, const PasswordCheck& matches = bcrypt_matches);

// True for the Host header values a local visitor or the tunnel sends: a loopback name
// (127.0.0.1, localhost, [::1]) or one or more labels followed by "." and `tunnel_domain`,
// compared without case, after removing a port and one trailing ".".
bool is_allowed_host(std::string_view host, std::string_view tunnel_domain);

// What a "Range" header asks of a file of `size` bytes.
struct RangeRequest {
    enum class Kind { Whole, Part, Unsatisfiable } kind = Kind::Whole;
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // inclusive
};
// "bytes=<start>-[<end>]" matched from the first character; the rest of the value is ignored.
// A missing or empty value asks for the whole file. Numbers of any length are read; one too large
// for 64 bits lies beyond any file.
RangeRequest parse_range(const std::string* value, std::uint64_t size);

}  // namespace pelquin
