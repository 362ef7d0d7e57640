// The Range header against files of any size: a part it names always lies inside the file, and
// the answer agrees with a plain reading of "bytes=(\d+)-(\d*)" from the first character.
#include "server/FileServer.h"
#include "tests/fuzz/FuzzCheck.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>

namespace {

using pelquin::RangeRequest;

// -1, 0 or 1 as the decimal digits compare with n; digits of any length.
int compare_decimal(const std::string& digits, std::uint64_t n) {
    // Leading zeros are dropped so that length decides first and text order only between equal
    // lengths. "0100" against 99 becomes "100", three digits against two, giving 1. Nothing is
    // converted to a number, so long digit strings cannot overflow.
    const auto first = digits.find_first_not_of('0');
    const std::string value = first == std::string::npos ? "0" : digits.substr(first);
    const std::string other = std::to_string(n);
    if (value.size() != other.size()) {
        return value.size() < other.size() ? -1 : 1;
    }
    return value.compare(other) < 0 ? -1 : (value == other ? 0 : 1);
}

// std::stoull runs only on digits below the limit, so it cannot go out of range. The caller must
// rule out empty digits, which std::stoull rejects by throwing.
std::uint64_t clamp_to(const std::string& digits, std::uint64_t limit) {
    return compare_decimal(digits, limit) >= 0 ? limit : std::stoull(digits);
}

RangeRequest reference(const std::string* value, std::uint64_t size) {
    RangeRequest expected;
    if (value == nullptr || value->empty()) {
        return expected;
    }
    // From here on an early return means Unsatisfiable. With size 10, "bytes=3-99" gives 3 to 9,
    // while "bytes=10-", "bytes=5-2" and "bytes=-5" stay unsatisfiable.
    expected.kind = RangeRequest::Kind::Unsatisfiable;
    static const std::regex pattern("bytes=([0-9]+)-([0-9]*)");
    std::smatch match;
    // match_continuous ties the match to the first character but allows text after it, so
    // "bytes=0-4,9-12" reads as 0 to 4.
    if (!std::regex_search(*value, match, pattern, std::regex_constants::match_continuous)) {
        return expected;
    }
    const std::string start = match[1].str();
    const std::string end = match[2].str();
    if (size == 0 || compare_decimal(start, size) >= 0) {
        return expected;
    }
    const std::uint64_t first = std::stoull(start);
    if (!end.empty() && compare_decimal(end, first) < 0) {
        return expected;
    }
    expected.kind = RangeRequest::Kind::Part;
    expected.start = first;
    expected.end = end.empty() ? size - 1 : clamp_to(end, size - 1);
    return expected;
}

// Favours sizes where arithmetic tends to break: empty or tiny files, and those within 16 of the
// largest 64-bit value.
std::uint64_t pick_size(FuzzedDataProvider& input) {
    switch (input.ConsumeIntegralInRange(0, 3)) {
        case 0:
            return input.ConsumeIntegralInRange<std::uint64_t>(0, 16);
        case 1:
            return input.ConsumeIntegral<std::uint32_t>();
        case 2:
            return UINT64_MAX - input.ConsumeIntegralInRange<std::uint64_t>(0, 16);
        default:
            return input.ConsumeIntegral<std::uint64_t>();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::uint64_t file_size = pick_size(input);
    // About one input in sixteen passes a null header, a separate case from an empty value. This
    // draw must precede the next line, which takes all the bytes left.
    const bool missing = input.ConsumeIntegralInRange(0, 15) == 0;
    const std::string value = input.ConsumeRemainingBytesAsString();
    const std::string* header = missing ? nullptr : &value;

    const RangeRequest range = pelquin::parse_range(header, file_size);
    // These bounds need no reference, so they are also checked for values too long for the matcher
    // below. The end is inclusive and must therefore be less than the file size.
    if (range.kind == RangeRequest::Kind::Part) {
        FUZZ_CHECK(range.start <= range.end);
        FUZZ_CHECK(range.end < file_size);
    }
    // The reference uses a recursive matcher: keep its input short enough for the stack.
    if (value.size() > 2000) {
        return 0;
    }
    const RangeRequest expected = reference(header, file_size);
    FUZZ_CHECK(range.kind == expected.kind);
    if (range.kind == RangeRequest::Kind::Part) {
        FUZZ_CHECK(range.start == expected.start);
        FUZZ_CHECK(range.end == expected.end);
    }
    return 0;
}
