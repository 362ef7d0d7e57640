// The credential gate with a password check that costs nothing: whatever a visitor sends, it
// throws nothing but MalformedCredential, and it never lets in a wrong user name or password.
#include "server/FileServer.h"
#include "tests/fuzz/FuzzCheck.h"

#include <botan/base64.h>
#include <botan/exceptn.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

const std::string HASH = "$stub$";

// What the host typed: a fixed name with non-ASCII letters, and the password from the input.
const std::string USERNAME = "h\xc3\xb6st";

struct Outcome {
    bool accepted = false;
    bool malformed = false;
    int checks = 0;
};

Outcome run(const std::string& value, const std::string& password) {
    pelquin::RequestHead request;
    request.headers.emplace_back("Authorization", value);
    Outcome outcome;
    const pelquin::PasswordCheck check = [&](const std::string& given, const std::string& hash) {
        ++outcome.checks;
        return hash == HASH && given == password;
    };
    try {
        outcome.accepted = pelquin::check_auth(request, USERNAME, HASH, check);
    } catch (const pelquin::MalformedCredential& e) {
        outcome.malformed = true;
        // The reason goes to the log in place of the credential.
        FUZZ_CHECK(std::string_view(e.what()).size() > 0);
    }
    FUZZ_CHECK(!(outcome.accepted && outcome.malformed));
    FUZZ_CHECK(outcome.checks <= 1);
    return outcome;
}

bool valid_utf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            length = 2;
            code = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            length = 3;
            code = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            length = 4;
            code = c & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3f);
        }
        if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10ffff)) ||
            (code >= 0xd800 && code <= 0xdfff)) {
            return false;
        }
        i += length;
    }
    return true;
}

// The credential of a "Basic" value, read by another decoder: only Base64 letters count, and
// the padding is what the letters need.
std::optional<std::string> reference_credential(const std::string& value) {
    const auto blank = value.find(' ');
    if (blank != 5) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < blank; ++i) {
        if (std::tolower(static_cast<unsigned char>(value[i])) != "basic"[i]) {
            return std::nullopt;
        }
    }
    std::string letters;
    for (const char c : value.substr(blank + 1)) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/') {
            letters += c;
        }
    }
    letters.append((4 - letters.size() % 4) % 4, '=');
    try {
        const auto bytes = Botan::base64_decode(letters);
        return std::string(bytes.begin(), bytes.end());
    } catch (const Botan::Exception&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const bool raw = input.ConsumeBool();
    const std::string password = input.ConsumeRandomLengthString(64);
    if (raw) {
        // Any header value at all.
        const std::string value = input.ConsumeRemainingBytesAsString();
        const auto outcome = run(value, password);
        if (outcome.accepted) {
            const auto credential = reference_credential(value);
            FUZZ_CHECK(credential.has_value());
            FUZZ_CHECK(*credential == USERNAME + ":" + password);
            FUZZ_CHECK(valid_utf8(*credential));
        }
        return 0;
    }
    // A well-formed value built from the visitor's pair: the outcome is known exactly.
    std::string scheme = input.ConsumeBool() ? "Basic" : "bAsIc";
    const std::string user = input.ConsumeBool() ? USERNAME : input.ConsumeRandomLengthString(32);
    const std::string given = input.ConsumeBool() ? password : input.ConsumeRandomLengthString(64);
    const std::string credential = user + ":" + given;
    const std::string value =
        scheme + " " +
        Botan::base64_encode(reinterpret_cast<const std::uint8_t*>(credential.data()),
                             credential.size());
    const auto outcome = run(value, password);
    if (!valid_utf8(credential)) {
        FUZZ_CHECK(outcome.malformed);
        return 0;
    }
    FUZZ_CHECK(!outcome.malformed);
    FUZZ_CHECK(outcome.accepted == (credential == USERNAME + ":" + password));
    return 0;
}
