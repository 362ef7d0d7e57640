#pragma once

#include <cstdint>
#include <ctime>

namespace pelquin {

// A modification time in the two 16-bit fields of a ZIP entry (local time, two-second steps).
// Times outside 1980-01-01 00:00:00 .. 2107-12-31 23:59:58 become the nearer end of that range,
// so an old or far-future file still gets an entry.
struct ZipDosTime {
    std::uint16_t date = 0;
    std::uint16_t time = 0;

    static ZipDosTime from_local(const std::tm& local);
    static ZipDosTime from_time(std::time_t seconds);
};

}  // namespace pelquin
