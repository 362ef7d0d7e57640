/*
 * Packs the files below a folder into a zip file through libzip. ZipArchive::write first collects
 * the entries, then registers one source for each, and zip_close pulls the data through those
 * sources into the sink. The sources share the deflate pool and a failure record, which tells
 * afterwards whether an error or a cancellation ended the work. The result is false when
 * cancelled, and errors are thrown.
 */
#include "server/ZipArchive.h"

#include "server/ZipDeflatePool.h"
#include "server/ZipDosTime.h"
#include "server/ZipEntrySource.h"
#include "server/ZipFileSink.h"
#include "server/ZipTreeWalk.h"

#include <zip.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelquin {

namespace fs = std::filesystem;

namespace {

// The end-of-central-directory record alone: libzip deletes the file instead of writing it.
void write_empty_archive(const fs::path& out) {
    static const char EMPTY[22] = {'P', 'K', 5, 6};
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file.write(EMPTY, sizeof(EMPTY));
    // Closed before the check, so that a failure to flush the last bytes is noticed too.
    file.close();
    if (!file) {
        throw std::runtime_error("Cannot write '" + out.string() + "'");
    }
}

// Discarding drops the archive without writing it, which is what an exception on the way needs.
struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

Archive open_archive(ZipFileSink& sink) {
    zip_source_t* source = sink.make_source();
    zip_error_t error;
    zip_error_init(&error);
    zip_t* archive = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        // libzip takes over the source only on success; after a failure it still belongs to this
        // function.
        zip_source_free(source);
        throw std::runtime_error(text);
    }
    zip_error_fini(&error);
    return Archive(archive);
}

[[noreturn]] void fail(zip_t* archive) {
    throw std::runtime_error(zip_strerror(archive));
}

void add_entry(zip_t* archive, const ZipEntry& entry, ZipEntrySource& data) {
    zip_source_t* source = data.make_source();
    // The default name encoding sets the UTF-8 flag only on non-ASCII UTF-8 names and keeps any
    // other bytes as they are.
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_GUESS);
    if (index < 0) {
        // As with opening, a source that was not accepted must be freed here.
        zip_source_free(source);
        fail(archive);
    }
    const auto at = static_cast<zip_uint64_t>(index);
    const ZipDosTime time = ZipDosTime::from_time(entry.mtime);
    // Unix mode bits go in the upper half of the attributes: mode 0x81A4, a regular file with
    // 0644, becomes 0x81A40000.
    if (zip_file_set_dostime(archive, at, time.time, time.date, 0) < 0 ||
        zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX,
                                         (entry.mode & 0xFFFFu) << 16) < 0) {
        fail(archive);
    }
}

}  // namespace

bool ZipArchive::write(const fs::path& root, const fs::path& out,
                       const std::function<bool()>& keep_going) {
    ZipEntries entries;
    if (!ZipTreeWalk::collect(root, out, keep_going, entries)) {
        return false;
    }
    if (entries.empty()) {
        write_empty_archive(out);
        return true;
    }

    // Declared so that libzip, which calls into the others, goes first.
    ZipFailure failure;
    ZipFileSink sink(out);
    ZipDeflatePool pool(root, entries);
    std::vector<std::unique_ptr<ZipEntrySource>> sources;
    sources.reserve(entries.size());
    Archive archive = open_archive(sink);

    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Held by pointer, so each source keeps its address while libzip refers to it.
        sources.push_back(
            std::make_unique<ZipEntrySource>(entries[i], i, pool, keep_going, failure));
        add_entry(archive.get(), entries[i], *sources.back());
    }
    if (zip_close(archive.get()) == 0) {
        // A successful zip_close has already freed the archive, so the deleter must not run. After
        // a failure it stays open and is discarded.
        archive.release();
        return true;
    }
    // The recorded exception comes before libzip's own message because it holds the original
    // cause.
    if (failure.error) {
        std::rethrow_exception(failure.error);
    }
    if (failure.cancelled) {
        return false;
    }
    fail(archive.get());
}

}  // namespace pelquin
