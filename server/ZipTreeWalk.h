#pragma once

#include "server/ZipEntry.h"

#include <filesystem>
#include <functional>

namespace pelquin {

// The files below a root in archive order: a folder's own files first, in the order the file
// system lists them, then each sub-folder's tree in turn. Links to folders are not followed; a
// link to a file stands for that file. A folder that cannot be listed is passed over with
// everything below it. Sockets, FIFOs and devices are not files to archive (opening a FIFO can
// block for ever) and are left out too.
class ZipTreeWalk {
public:
    // Throws when a file cannot be examined (a broken link above all): such a file would fail
    // the archive anyway. Returns false when `keep_going` said stop. The file `excluded` (the
    // archive being written, should it lie below the root) is left out, by identity.
    static bool collect(const std::filesystem::path& root, const std::filesystem::path& excluded,
                        const std::function<bool()>& keep_going, ZipEntries& entries);
};

}  // namespace pelquin
