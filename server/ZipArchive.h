#pragma once

#include <filesystem>
#include <functional>

namespace pelquin {

// The ZIP archive of a whole folder tree, written to a file.
class ZipArchive {
public:
    // Writes the archive of every file below `root` to `out` (a new or empty file), which is
    // truncated and written in place, so a handle the caller holds on it stays valid.
    // `keep_going` is asked on the calling thread before each entry and every 64 MiB within
    // one; when it answers false the build stops early and write returns false, leaving only
    // `out` (partly written) behind. Any failure throws; its text is meant for the host.
    // Compression runs on up to 16 threads of its own.
    static bool write(const std::filesystem::path& root, const std::filesystem::path& out,
                      const std::function<bool()>& keep_going);
};

}  // namespace pelquin
