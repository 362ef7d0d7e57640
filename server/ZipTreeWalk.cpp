/*
 * Walks a folder tree and appends an entry for each regular file it accepts, leaving out the
 * excluded file. A folder's own files are listed before those of its subfolders, and names are
 * built from a prefix passed down the recursion. A false from keep_going travels back up through
 * the calls and becomes the result of collect(). Folders get no entries of their own.
 */
#include "server/ZipTreeWalk.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace pelquin {

namespace fs = std::filesystem;

namespace {

// How often the walk of a large tree asks whether to go on.
constexpr std::size_t FILES_PER_QUESTION = 256;

[[noreturn]] void fail(const fs::path& path, int error) {
    throw std::runtime_error("Cannot read '" + path.string() + "': " + std::strerror(error));
}

class Walk {
public:
    Walk(const fs::path& excluded, const std::function<bool()>& keep_going, ZipEntries& entries)
        : keep_going_(keep_going), entries_(entries) {
        struct stat info {};
        // Device and inode identify the file whatever path leads to it, so it is also left out
        // when reached through a link.
        if (::stat(excluded.c_str(), &info) == 0) {
            excluded_device_ = info.st_dev;
            excluded_inode_ = info.st_ino;
        }
    }

    // Returns false when told to stop.
    bool folder(const fs::path& dir, const std::string& prefix) {
        std::error_code error;
        fs::directory_iterator it(dir, error);
        if (error) {
            return true;
        }
        std::vector<std::pair<fs::path, std::string>> subfolders;
        for (; it != fs::directory_iterator(); it.increment(error)) {
            const fs::path& path = it->path();
            const std::string name = prefix + path.filename().string();
            struct stat info {};
            // lstat does not follow links, so a link to a folder is not descended into and cannot
            // lead the walk in a circle.
            if (::lstat(path.c_str(), &info) != 0) {
                fail(path, errno);
            }
            if (S_ISDIR(info.st_mode)) {
                // With prefix "a/", the subfolder b passes on "a/b/", and its file c.txt becomes
                // "a/b/c.txt".
                subfolders.emplace_back(path, name + "/");
            } else if (!add_file(path, name, info)) {
                return false;
            }
        }
        for (const auto& [path, sub_prefix] : subfolders) {
            if (!folder(path, sub_prefix)) {
                return false;
            }
        }
        return true;
    }

private:
    bool add_file(const fs::path& path, const std::string& name, struct stat info) {
        // For a link, this replaces the local copy of info with the target's, so the checks and
        // the entry below describe the target under the link's name.
        if (S_ISLNK(info.st_mode) && ::stat(path.c_str(), &info) != 0) {
            fail(path, errno);
        }
        if (!S_ISREG(info.st_mode) ||
            (info.st_dev == excluded_device_ && info.st_ino == excluded_inode_)) {
            return true;
        }
        entries_.push_back(ZipEntry{name, static_cast<std::uint32_t>(info.st_mode), info.st_mtime,
                                    static_cast<std::uint64_t>(info.st_size)});
        // Only accepted files count, so the question comes at entries 256, 512 and so on.
        return entries_.size() % FILES_PER_QUESTION != 0 || keep_going_();
    }

    const std::function<bool()>& keep_going_;
    ZipEntries& entries_;
    dev_t excluded_device_ = 0;
    ino_t excluded_inode_ = 0;  // no file has inode 0
};

}  // namespace

bool ZipTreeWalk::collect(const fs::path& root, const fs::path& excluded,
                          const std::function<bool()>& keep_going, ZipEntries& entries) {
    return Walk(excluded, keep_going, entries).folder(root, "");
}

}  // namespace pelquin
