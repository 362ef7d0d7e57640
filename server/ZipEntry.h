#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

namespace pelquin {

// One file of the archive, as the walk found it.
struct ZipEntry {
    std::filesystem::path path;  // where to read it (a link's own path for a link to a file)
    std::string name;            // relative to the root, "/" between components, raw bytes
    std::uint32_t mode = 0;      // permission and type bits of the file read
    std::time_t mtime = 0;       // its modification time
    std::uint64_t size = 0;      // its size when the walk saw it
};

}  // namespace pelquin
