#pragma once

#include <filesystem>
#include <functional>

namespace pelquin {

// The ZIP archive of a whole folder tree, written to a file.
class ZipArchive {
public:
    // Writes the archive of every file below `root` to `out` (a new or empty file).
    // `keep_going` is asked between entries; when it answers false the build stops early and
    // write returns false. Any failure throws; its text is meant for the host.
    static bool write(const std::filesystem::path& root, const std::filesystem::path& out,
                      const std::function<bool()>& keep_going);
};

}  // namespace pelquin
