/*
 * Judges a request's credential, host name and byte range from header text alone, without touching
 * a socket or a file. check_auth takes the Authorization value through Base64, UTF-8 and the first
 * colon to the password check; a missing value, another scheme or a wrong name gives false, while
 * an unreadable credential throws MalformedCredential. is_allowed_host peels the port and a
 * trailing dot off the Host value before it compares names. parse_range reads a Range value in one
 * forward pass and limits it by the file size. The functions share no state and can be called in
 * any order.
 */
#include "server/FileServer.h"

#include <botan/bcrypt.h>
#include <QByteArray>
#include <QTextCodec>
#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <cctype>
#include <limits>

namespace pelquin {

namespace {

bool is_base64_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/';
}

// Standard alphabet; characters outside it are skipped; the padding must be complete.
std::string decode_base64(std::string_view text) {
    std::string data;
    std::size_t padding = 0;
    for (const char c : text) {
        if (c == '=') {
            ++padding;
        } else if (is_base64_char(c)) {
            // Padding may only end the text; a data character after "=" would belong to a second,
            // joined value.
            if (padding > 0) {
                throw MalformedCredential("invalid Base64 padding");
            }
            data += c;
        }
    }
    const std::size_t rest = data.size() % 4;
    // Four characters carry three bytes, so a last group of two needs "==" and one of three needs
    // "=": "YQ==" leaves rest 2 with padding 2 and decodes to "a". A single left-over character
    // holds 6 bits, too few for a byte.
    if (rest == 1 || (rest == 2 && padding < 2) || (rest == 3 && padding < 1) ||
        (rest == 0 && padding > 0 && data.empty())) {
        throw MalformedCredential("invalid Base64 padding");
    }
    // Skipped characters and surplus "=" are gone by now, so Qt gets whole groups of four: rest 2
    // adds two "=", rest 0 adds none.
    data.append((4 - rest) % 4, '=');
    const auto decoded = QByteArray::fromBase64(QByteArray::fromStdString(data));
    return decoded.toStdString();
}

bool is_utf8(const std::string& bytes) {
    QTextCodec* codec = QTextCodec::codecForName("UTF-8");
    QTextCodec::ConverterState state;
    codec->toUnicode(bytes.data(), static_cast<int>(bytes.size()), &state);
    // remainingChars catches a multi-byte sequence cut off at the end, which is not counted as
    // invalid.
    return state.invalidChars == 0 && state.remainingChars == 0;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_label(std::string_view label) {
    return !label.empty() && std::all_of(label.begin(), label.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
    });
}

// Expects digits only. The test comes before the multiplication, so value never wraps: for
// "18446744073709551616" the last digit 6 meets 1844674407370955161 > 1844674407370955160, and the
// result is the maximum.
std::uint64_t saturating_number(const std::string& digits) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (const char c : digits) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) {
            return max;
        }
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

bool bcrypt_matches(const std::string& password, const std::string& hash) {
    return Botan::check_bcrypt(password, hash);
}

bool check_auth(const RequestHead& request, const std::string& username,
                const std::string& password_hash, const PasswordCheck& matches) {
    const std::string* value = request.header("Authorization");
    if (value == nullptr || value->empty()) {
        return false;
    }
    const auto blank = value->find(' ');
    if (blank == std::string::npos) {
        throw MalformedCredential("no blank after the scheme");
    }
    // Scheme names compare without case, so "BASIC" and "basic" are the same. Another scheme is a
    // plain refusal, not a malformed credential.
    if (lower(std::string_view(*value).substr(0, blank)) != "basic") {
        return false;
    }
    const std::string decoded = decode_base64(std::string_view(*value).substr(blank + 1));
    if (!is_utf8(decoded)) {
        throw MalformedCredential("credentials are not valid UTF-8");
    }
    // The first colon separates the two parts, so a password may hold colons but a user name
    // cannot: "ann:a:b" is user "ann" with password "a:b".
    const auto colon = decoded.find(':');
    if (colon == std::string::npos) {
        throw MalformedCredential("no colon in the credentials");
    }
    if (decoded.compare(0, colon, username) != 0 || colon != username.size()) {
        return false;
    }
    return matches(decoded.substr(colon + 1), password_hash);
}

bool is_allowed_host(std::string_view host, std::string_view tunnel_domain) {
    std::string_view name = host;
    // An IPv6 literal has colons of its own, so its port is looked for only after the "]":
    // "[::1]:8000" is reduced to "[::1]", brackets kept for the comparison below.
    if (!name.empty() && name.front() == '[') {
        const auto close = name.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        const auto rest = name.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !all_digits(rest.substr(1)))) {
            return false;
        }
        name = name.substr(0, close + 1);
    } else if (const auto colon = name.find(':'); colon != std::string_view::npos) {
        if (!all_digits(name.substr(colon + 1))) {
            return false;
        }
        name = name.substr(0, colon);
    }
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    const std::string text = lower(name);
    if (text == "127.0.0.1" || text == "localhost" || text == "[::1]") {
        return true;
    }
    // The leading dot ties the match to a label boundary: with the domain "example.com",
    // "a.example.com" passes and "aexample.com" does not. The size test also refuses the bare
    // domain.
    const std::string suffix = "." + lower(tunnel_domain);
    if (text.size() <= suffix.size() ||
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    std::string_view labels = std::string_view(text).substr(0, text.size() - suffix.size());
    // Each label left of the suffix is checked in turn; "a..b" fails at its empty middle label. At
    // the last label dot is npos, and substr then takes all that remains.
    while (true) {
        const auto dot = labels.find('.');
        if (!is_label(labels.substr(0, dot))) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        labels = labels.substr(dot + 1);
    }
}

RangeRequest parse_range(const std::string* value, std::uint64_t size) {
    RangeRequest range;
    if (value == nullptr || value->empty()) {
        return range;
    }
    // "bytes=(\d+)-(\d*)" from the first character, matched by hand: a regular-expression
    // engine that recurses per character would let a long header exhaust the thread's stack.
    range.kind = RangeRequest::Kind::Unsatisfiable;
    const std::string_view text(*value);
    constexpr std::string_view unit = "bytes=";
    if (text.substr(0, unit.size()) != unit) {
        return range;
    }
    const auto digits_end = [&text](std::size_t from) {
        std::size_t pos = from;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            ++pos;
        }
        return pos;
    };
    const std::size_t start_end = digits_end(unit.size());
    // At least one digit and then a "-" are required; the bounds test must come before
    // text[start_end] is read.
    if (start_end == unit.size() || start_end >= text.size() || text[start_end] != '-') {
        return range;
    }
    const std::size_t end_end = digits_end(start_end + 1);
    const std::string start_digits(text.substr(unit.size(), start_end - unit.size()));
    const std::string end_digits(text.substr(start_end + 1, end_end - start_end - 1));
    const std::uint64_t start = saturating_number(start_digits);
    // For an empty file size - 1 wraps to the maximum, but start >= size then holds for any start,
    // so the wrapped value is not used.
    std::uint64_t end = end_digits.empty() ? size - 1 : saturating_number(end_digits);
    if (start >= size || end < start) {
        return range;
    }
    // With size 1000, "bytes=900-" and "bytes=900-5000" both become 900 to 999, while
    // "bytes=1000-" was already refused above. Clamping keeps end - start + 1 within the file.
    end = std::min(end, size - 1);
    range.kind = RangeRequest::Kind::Part;
    range.start = start;
    range.end = end;
    return range;
}

}  // namespace pelquin
