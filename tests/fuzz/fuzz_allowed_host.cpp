// The Host check that keeps rebinding pages out: it agrees with a plain reading of the rule
// (a loopback name, or labels followed by "." and the tunnel domain; case-blind, after removing a
// port and one trailing ".").
#include "server/FileServer.h"
#include "tests/fuzz/FuzzCheck.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>

namespace {

const std::string DOMAIN = "trycloudflare.com";

bool reference(const std::string& host) {
    static const std::regex allowed(
        R"((?:\[::1\]|(?:127\.0\.0\.1|localhost|(?:[a-z0-9-]+\.)+trycloudflare\.com)\.?)(?::[0-9]*)?)",
        std::regex::icase);
    return std::regex_match(host, allowed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string host(reinterpret_cast<const char*>(data), size);
    const bool allowed = pelquin::is_allowed_host(host, DOMAIN);
    // The domain alone, or a name that only ends in it, never passes.
    if (allowed) {
        FUZZ_CHECK(host.find_first_of(std::string("\0 /\\@?#", 7)) == std::string::npos);
    }
    if (host.size() > 1000) {
        return 0;  // the reference matcher recurses per character
    }
    FUZZ_CHECK(allowed == reference(host));
    return 0;
}
