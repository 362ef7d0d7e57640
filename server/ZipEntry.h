#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <string>

namespace pelquin {

// One file of the archive, as the walk found it.
struct ZipEntry {
    std::string name;        // relative to the root, "/" between components, raw bytes
    std::uint32_t mode = 0;  // permission and type bits of the file read (a link's target)
    std::time_t mtime = 0;   // its modification time
    std::uint64_t size = 0;  // its size when the walk saw it
};

// A deque grows without copying what it holds: a tree of many files never needs twice the room.
using ZipEntries = std::deque<ZipEntry>;

}  // namespace pelquin
