/*
 * Converts calendar or Unix times to packed DOS dates and times, clamping years that the format
 * cannot hold.
 */
#include "server/ZipDosTime.h"

#include <algorithm>

namespace pelquin {

namespace {

constexpr int FIRST_YEAR = 1980;
constexpr int LAST_YEAR = 2107;

// The year takes seven bits, which is why 127 years after 1980 is the limit. 2024-03-15 13:45:31
// gives date 0x586F and time 0x6DAF, the odd second being dropped.
ZipDosTime pack(int year, int month, int day, int hour, int minute, int second) {
    ZipDosTime result;
    result.date = static_cast<std::uint16_t>(((year - FIRST_YEAR) << 9) | (month << 5) | day);
    result.time = static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2));
    return result;
}

const ZipDosTime EARLIEST = pack(FIRST_YEAR, 1, 1, 0, 0, 0);
const ZipDosTime LATEST = pack(LAST_YEAR, 12, 31, 23, 59, 58);

}  // namespace

ZipDosTime ZipDosTime::from_local(const std::tm& local) {
    const int year = local.tm_year + 1900;
    if (year < FIRST_YEAR) {
        return EARLIEST;
    }
    if (year > LAST_YEAR) {
        return LATEST;
    }
    // A leap second (tm_sec 60) would not fit the five-bit field.
    return pack(year, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                std::min(local.tm_sec, 59));
}

ZipDosTime ZipDosTime::from_time(std::time_t seconds) {
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) {
        // The conversion fails when the year does not fit std::tm, so the sign alone tells which
        // end is nearer.
        return seconds < 0 ? EARLIEST : LATEST;
    }
    return from_local(local);
}

}  // namespace pelquin
