/*
 * Archives small and large folder trees with ZipArchive::write and checks the names, order, dates,
 * attributes and contents that come out. A typical case builds a TempTree, lets archive() write
 * the file at out_ and return its parsed central directory, and then has verify_readers() check
 * that same file against the tree. Because out_ is shared, archive() has to come before
 * verify_readers(), and init() provides a new output folder for each case. The callback given to
 * write() answers whether to go on; some cases count its calls, stop through it or use it to
 * change a file halfway. Cases about missing rights build the tree first and then drop the file
 * access of the thread for the call alone.
 */
#include "server/ZipArchive.h"
#include "server/ZipDeflatePool.h"
#include "server/ZipDosTime.h"
#include "server/ZipInputFile.h"
#include "support/TempTree.h"
#include "test_zip_support.h"

#include <QtTest>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

using pelquin::ZipArchive;
using pelquin::test::CentralDirectory;
using pelquin::test::TempTree;
namespace fs = std::filesystem;

namespace {

// Sizes in the cases are given relative to this, so they stay on the edges of a block if the
// pool's block size changes.
const std::size_t BLOCK = pelquin::ZipDeflatePool::BLOCK_SIZE;

// Runs file access of this thread, and of threads it starts, as an unprivileged user: the suite
// runs as root, which can read everything.
class AsNobody {
public:
    // setfsuid() returns the previous id whether or not the change worked, so failure cannot be
    // seen here. Cases that depend on it check with can_open() and skip if the rights are still
    // there.
    AsNobody() : previous_(setfsuid(65534)) {}
    ~AsNobody() { setfsuid(static_cast<uid_t>(previous_)); }
    // A copy would restore the id when it is destroyed, while the first object is still meant to
    // hold it.
    AsNobody(const AsNobody&) = delete;
    AsNobody& operator=(const AsNobody&) = delete;

private:
    int previous_;
};

// Gives bytes that Deflate can hardly shrink, and the same ones for the same seed.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937_64 engine(seed);
    // The 8 spare bytes leave room for the last whole word. For size 13 the loop writes at 0 and
    // 8, up to byte 16 of 21, and resize() then cuts to 13.
    std::string bytes(size + 8, '\0');
    for (std::size_t at = 0; at < size; at += 8) {
        const std::uint64_t value = engine();
        std::memcpy(&bytes[at], &value, 8);
    }
    bytes.resize(size);
    return bytes;
}

// Gives well compressible input, the same for the same seed. The loop runs past the size by part
// of a word and resize() cuts it; size 0 gives an empty string.
std::string text(std::size_t size, unsigned seed) {
    static const char* const WORDS[] = {"share ",   "folder ", "tunnel ", "archive ", "link ",
                                        "visitor ", "entry ",  "the ",    "of ",      "and\n"};
    std::mt19937 engine(seed);
    std::string result;
    while (result.size() < size) {
        // The 10 is the number of WORDS and has to change with the list.
        result += WORDS[engine() % 10];
    }
    result.resize(size);
    return result;
}

// The walk order spelled out with directory_iterator: a folder's files, then its sub-folders.
void listing_order(const fs::path& dir, const std::string& prefix, std::vector<std::string>& out) {
    std::vector<fs::path> subfolders;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        // is_directory() follows links, so the second test is needed to keep the recursion out of
        // linked folders. Such a link would be listed as a file here although the archive leaves
        // it out, so use this only on trees without folder links.
        if (entry.is_directory() && !entry.is_symlink()) {
            subfolders.push_back(entry.path());
        } else {
            out.push_back(prefix + entry.path().filename().string());
        }
    }
    // Sub-folders come after all files and in the order the iterator gave them. Nothing is sorted,
    // so the result is the order on disk.
    for (const fs::path& sub : subfolders) {
        listing_order(sub, prefix + sub.filename().string() + "/", out);
    }
}

// A file that cannot be opened gives an empty string, not an error.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void set_mtime(const fs::path& path, std::time_t seconds) {
    // The first element is the access time and the second the modification time; both get whole
    // seconds.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    QCOMPARE(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::time_t local_time(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 lets mktime() find out whether summer time applies, so the broken-down time means the
    // same wall clock in whichever zone the tests run.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// Seven bits of years since 1980, four of month and five of day. 2021-03-04 gives 41 * 512 + 3 *
// 32 + 4 = 21092; 2107 is the last year that fits, with 127.
std::uint16_t dos_date(int year, int month, int day) {
    return static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}

// Seconds are stored halved, so odd ones are lost. 05:06:07 gives 5 * 2048 + 6 * 32 + 3 = 10435,
// which reads back as 05:06:06.
std::uint16_t dos_time(int hour, int minute, int second) {
    return static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

// Whether this thread may open the path for reading (access() would ask for the real user).
bool can_open(const fs::path& path) {
    // O_NONBLOCK keeps the call from waiting for a writer if the path is a FIFO.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd >= 0) {
        close(fd);
    }
    return fd >= 0;
}

std::vector<std::string> folder_contents(const fs::path& dir) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

}  // namespace

// Lets std::string be used as a column type in addColumn() and QFETCH; it must stand outside any
// namespace and before the first such use.
Q_DECLARE_METATYPE(std::string)

class ZipArchiveTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> out_dir_;  // a fresh one per case
    fs::path out_;

    // Archives `root` into a fresh file; every archive made here is read back by both readers.
    CentralDirectory archive(const fs::path& root) {
        // The callback never asks to stop, so a false result can only be a failure.
        if (!ZipArchive::write(root, out_, [] { return true; })) {
            // qFail() records the failure but does not leave the function, hence the explicit
            // return. The calling case goes on with an empty directory.
            QTest::qFail("the archive stopped without being asked to", __FILE__, __LINE__);
            return {};
        }
        return pelquin::test::read_central_directory(out_);
    }

    void verify_readers(const fs::path& root, std::size_t entries) {
        pelquin::test::verify_readers(out_, root, entries);
    }

private Q_SLOTS:
    // Qt Test calls this and cleanup() for each data row too, so no row sees the output of
    // another.
    void init() {
        out_dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(out_dir_->isValid());
        // Readable and writable by the unprivileged user of the AsNobody cases.
        fs::permissions(out_dir_->path().toStdString(), fs::perms::all);
        out_ = fs::path(out_dir_->path().toStdString()) / "files.zip";
    }
    void cleanup() { out_dir_.reset(); }

    void emptyArchive_data() {
        QTest::addColumn<QStringList>("folders");
        QTest::addColumn<bool>("with_specials");
        QTest::newRow("empty folder") << QStringList{} << false;
        QTest::newRow("only empty folders") << QStringList{"a", "b/c", ".d"} << false;
        // The folder "x" is created as well, so the link has a real target and is left out for
        // being a folder link, not for being broken.
        QTest::newRow("only a folder link, a FIFO and a socket") << QStringList{"x"} << true;
    }
    void emptyArchive() {
        QFETCH(QStringList, folders);
        QFETCH(bool, with_specials);
        const TempTree tree;
        for (const QString& folder : folders) {
            tree.mkdir(folder.toStdString());
        }
        if (with_specials) {
            fs::create_directory_symlink(tree.root() / "x", tree.root() / "link");
            QCOMPARE(mkfifo((tree.root() / "fifo").c_str(), 0644), 0);
            // bind() creates the socket file, and close() leaves it on disk for the walk to meet.
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string socket_path = (tree.root() / "socket").string();
            // The structure starts zeroed and the last byte is never written, so the path stays
            // terminated.
            std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
            QCOMPARE(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
            close(fd);
        }
        QVERIFY(ZipArchive::write(tree.root(), out_, [] { return true; }));
        // An archive without entries is just the 22-byte end record: the 4-byte signature, then
        // counts, sizes, offset and comment length, all zero.
        QCOMPARE(file_bytes(out_), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
        const auto python = pelquin::test::python_compare(out_, tree.root());
        QVERIFY2(python.exit_code == 0, qPrintable(python.output));
        QCOMPARE(python.output.trimmed(), QString("entries=0"));
    }

    void walkOrder_data() {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("folders");
        QTest::newRow("small tree")
            << QStringList{"a.txt", "sub/b.txt", ".hidden/c"} << QStringList{"sub/empty"};
        QStringList many;
        // Makes 72 files: 24 in the root, 24 spread over d0 to d4, and 24 in the e folders of d0
        // to d2. Those three thus hold both files and a sub-folder, which shows whether files come
        // first.
        for (int i = 0; i < 24; ++i) {
            many << QString("f%1").arg(i) << QString("d%1/g%2").arg(i % 5).arg(i)
                 << QString("d%1/e/h%2").arg(i % 3).arg(i);
        }
        QTest::newRow("nested, many names") << many << QStringList{"d4/empty/deeper"};
    }
    void walkOrder() {
        QFETCH(QStringList, files);
        QFETCH(QStringList, folders);
        const TempTree tree;
        for (const QString& file : files) {
            tree.write(file.toStdString(), "content of " + file.toStdString());
        }
        for (const QString& folder : folders) {
            tree.mkdir(folder.toStdString());
        }
        std::vector<std::string> expected;
        listing_order(tree.root(), "", expected);
        // Guards the expected list itself: it must hold each file written, and the empty folders
        // must add nothing.
        QCOMPARE(expected.size(), static_cast<std::size_t>(files.size()));

        const CentralDirectory directory = archive(tree.root());
        // Compared without sorting, since the order is what this case is about.
        QCOMPARE(pelquin::test::entry_names(directory), expected);
        verify_readers(tree.root(), expected.size());
    }

    void links() {
        const TempTree tree;
        tree.write("target.txt", "the target");
        tree.write("folder/inside.txt", "inside");
        fs::create_symlink("target.txt", tree.root() / "link.txt");
        fs::create_directory_symlink("folder", tree.root() / "folder-link");
        // An unusual mode, so that it can be recognised again in the entry of the link.
        QCOMPARE(chmod((tree.root() / "target.txt").c_str(), 0751), 0);

        const CentralDirectory directory = archive(tree.root());
        std::vector<std::string> names = pelquin::test::entry_names(directory);
        // The folder gives its names in no fixed order, so they are sorted before the comparison.
        std::sort(names.begin(), names.end());
        QCOMPARE(names, (std::vector<std::string>{"folder/inside.txt", "link.txt", "target.txt"}));
        for (const auto& entry : directory.entries) {
            if (entry.name == "link.txt") {
                // The upper 16 bits hold the Unix mode. The link must appear as a regular file
                // with the mode of its target, not as a symbolic link.
                QCOMPARE(entry.external >> 16, static_cast<std::uint32_t>(S_IFREG | 0751));
            }
        }
        verify_readers(tree.root(), 3);
    }

    void nameEncoding_data() {
        QTest::addColumn<std::string>("name");
        QTest::addColumn<bool>("utf8_flag");
        QTest::newRow("ASCII") << std::string("a.txt") << false;
        QTest::newRow("ASCII control characters") << std::string("esc\x1b[1m\x01") << false;
        QTest::newRow("UTF-8") << std::string("caf\xc3\xa9.txt") << true;
        QTest::newRow("UTF-8 folder") << std::string("d\xc3\xa9j\xc3\xa0/b.txt") << true;
        QTest::newRow("emoji") << std::string("\xf0\x9f\x98\x80.txt") << true;
        QTest::newRow("not UTF-8") << std::string("caf\xe9.txt") << false;
        // Bytes that are not valid UTF-8 must be kept as they are and leave the flag unset, just
        // as plain ASCII does.
        QTest::newRow("not UTF-8, bytes 0x80-0xff") << std::string("\x80\xfe\xff") << false;
    }
    void nameEncoding() {
        QFETCH(std::string, name);
        QFETCH(bool, utf8_flag);
        const TempTree tree;
        tree.write(name, "named " + name);

        const CentralDirectory directory = archive(tree.root());
        QCOMPARE(directory.entries.size(), std::size_t{1});
        QCOMPARE(directory.entries[0].name, name);
        // Bit 11 marks a name as UTF-8. It is expected only where the name has non-ASCII bytes and
        // they are valid UTF-8.
        QCOMPARE((directory.entries[0].flags & 0x800) != 0, utf8_flag);
        verify_readers(tree.root(), 1);
        // QTemporaryDir cannot remove names that are not valid UTF-8.
        fs::remove_all(tree.root() / fs::path(name).begin()->string());
    }

    void modificationTime_data() {
        QTest::addColumn<std::time_t>("mtime");
        QTest::addColumn<int>("date");
        QTest::addColumn<int>("time");
        // Times before the range become its first moment, 1980-01-01 00:00:00, so that the year
        // field cannot go negative.
        QTest::newRow("1970-06-23, before the range")
            << local_time(1970, 6, 23, 14, 30, 0) << int(dos_date(1980, 1, 1))
            << int(dos_time(0, 0, 0));
        QTest::newRow("1979-12-31 23:59:59") << local_time(1979, 12, 31, 23, 59, 59)
                                             << int(dos_date(1980, 1, 1)) << int(dos_time(0, 0, 0));
        QTest::newRow("1980-01-01 00:00:00") << local_time(1980, 1, 1, 0, 0, 0)
                                             << int(dos_date(1980, 1, 1)) << int(dos_time(0, 0, 0));
        QTest::newRow("2021-03-04 05:06:07, odd second")
            << local_time(2021, 3, 4, 5, 6, 7) << int(dos_date(2021, 3, 4))
            << int(dos_time(5, 6, 6));
        QTest::newRow("2107-12-31 23:59:59")
            << local_time(2107, 12, 31, 23, 59, 59) << int(dos_date(2107, 12, 31))
            << int(dos_time(23, 59, 58));
        // Times after the range become its last moment. The seconds are 58 because they are kept
        // in steps of two.
        QTest::newRow("2110-02-03, after the range")
            << local_time(2110, 2, 3, 4, 5, 6) << int(dos_date(2107, 12, 31))
            << int(dos_time(23, 59, 58));
    }
    void modificationTime() {
        QFETCH(std::time_t, mtime);
        QFETCH(int, date);
        QFETCH(int, time);
        const TempTree tree;
        set_mtime(tree.write("dated.txt", "old or new"), mtime);

        const CentralDirectory directory = archive(tree.root());
        QCOMPARE(directory.entries.size(), std::size_t{1});
        QCOMPARE(int(directory.entries[0].dos_date), date);
        QCOMPARE(int(directory.entries[0].dos_time), time);
        verify_readers(tree.root(), 1);
    }

    // Broken-down times that no file on disk gives: a leap second, years far outside the range.
    void dosTimeFields_data() {
        QTest::addColumn<QList<int>>("local");  // year, month, day, hour, minute, second
        QTest::addColumn<int>("date");
        QTest::addColumn<int>("time");
        // Halving 60 would give 30, which reads back as second 60; the expected field is 29, that
        // is second 58.
        QTest::newRow("leap second") << QList<int>{2016, 12, 31, 23, 59, 60}
                                     << int(dos_date(2016, 12, 31)) << int(dos_time(23, 59, 58));
        QTest::newRow("29 February") << QList<int>{2000, 2, 29, 12, 34, 56}
                                     << int(dos_date(2000, 2, 29)) << int(dos_time(12, 34, 56));
        QTest::newRow("year 1") << QList<int>{1, 1, 1, 0, 0, 0} << int(dos_date(1980, 1, 1))
                                << int(dos_time(0, 0, 0));
        QTest::newRow("year 30000") << QList<int>{30000, 6, 1, 0, 0, 0}
                                    << int(dos_date(2107, 12, 31)) << int(dos_time(23, 59, 58));
    }
    void dosTimeFields() {
        QFETCH(QList<int>, local);
        QFETCH(int, date);
        QFETCH(int, time);
        // The fields are handed over directly, without mktime(), which would turn second 60 into
        // the first second of the next day.
        std::tm tm{};
        tm.tm_year = local[0] - 1900;
        tm.tm_mon = local[1] - 1;
        tm.tm_mday = local[2];
        tm.tm_hour = local[3];
        tm.tm_min = local[4];
        tm.tm_sec = local[5];
        const pelquin::ZipDosTime fields = pelquin::ZipDosTime::from_local(tm);
        QCOMPARE(int(fields.date), date);
        QCOMPARE(int(fields.time), time);
    }

    void attributes_data() {
        QTest::addColumn<int>("mode");
        QTest::newRow("0644") << 0644;
        QTest::newRow("0755") << 0755;
        QTest::newRow("0600") << 0600;
        // Has the set-user-ID bit, which must reach the archive along with the nine permission
        // bits.
        QTest::newRow("04711") << 04711;
    }
    void attributes() {
        QFETCH(int, mode);
        const TempTree tree;
        const fs::path file = tree.write("file", "x");
        // chmod() sets the exact mode, whereas a mode given at creation would be reduced by the
        // umask.
        QCOMPARE(chmod(file.c_str(), static_cast<mode_t>(mode)), 0);

        const CentralDirectory directory = archive(tree.root());
        QCOMPARE(directory.entries.size(), std::size_t{1});
        QCOMPARE(directory.entries[0].external >> 16, static_cast<std::uint32_t>(S_IFREG | mode));
        QCOMPARE(directory.entries[0].made_by >> 8, 3);  // Unix
        QCOMPARE(int(directory.entries[0].method), 8);   // Deflate
        verify_readers(tree.root(), 1);
    }

    void contents_data() {
        QTest::addColumn<std::string>("data");
        QTest::newRow("empty") << std::string();
        QTest::newRow("one byte") << std::string("x");
        // The three sizes around one block catch a missing last byte, or a surplus or forgotten
        // block at the boundary.
        QTest::newRow("random, a block less one") << random_bytes(BLOCK - 1, 1);
        QTest::newRow("random, one block") << random_bytes(BLOCK, 2);
        QTest::newRow("random, a block and one") << random_bytes(BLOCK + 1, 3);
        QTest::newRow("random, several blocks") << random_bytes(3 * BLOCK + 12345, 4);
        QTest::newRow("text, two blocks") << text(2 * BLOCK, 5);
        QTest::newRow("text, several blocks") << text(7 * BLOCK + 999, 6);
        QTest::newRow("zeros, several blocks") << std::string(5 * BLOCK + 7, '\0');
    }
    void contents() {
        QFETCH(std::string, data);
        const TempTree tree;
        tree.write("data.bin", data);
        // With a second entry the sizes and offsets recorded for one must be right for the other
        // to be found, whichever comes first in the folder.
        tree.write("after.txt", text(1000, 7));

        const CentralDirectory directory = archive(tree.root());
        QCOMPARE(directory.entries.size(), std::size_t{2});
        verify_readers(tree.root(), 2);

        // The same folder gives the same bytes.
        const std::string first = file_bytes(out_);
        // Writes over the existing archive, so the old contents must be fully replaced as well as
        // the result repeated. Blocks finishing in a different order must not show in the file.
        QVERIFY(ZipArchive::write(tree.root(), out_, [] { return true; }));
        QVERIFY(file_bytes(out_) == first);
    }

    void manyFilesInParallel() {
        const TempTree tree;
        for (int i = 0; i < 300; ++i) {
            // Sizes run from 0, for i = 0, to just under one and a half blocks, so a file needs
            // two blocks at most. Neighbours differ in size and in how well they compress.
            const std::size_t size =
                (static_cast<std::size_t>(i) * 7919 * 13) % (BLOCK + BLOCK / 2);
            tree.write("d" + std::to_string(i % 7) + "/f" + std::to_string(i),
                       i % 2 ? random_bytes(size, static_cast<unsigned>(i)) : text(size, i));
        }
        std::vector<std::string> expected;
        listing_order(tree.root(), "", expected);
        const CentralDirectory directory = archive(tree.root());
        // The order must still be that of the walk, however the work on the files overlaps.
        QCOMPARE(pelquin::test::entry_names(directory), expected);
        verify_readers(tree.root(), 300);
    }

    // Sharing the temporary folder itself puts the archive below the root.
    void archiveInsideTheFolder() {
        const TempTree tree;
        tree.write("a.txt", "a");
        const fs::path inside = tree.write("files.zip", "");
        // The link has another name than the archive but leads to the same file, so leaving out
        // the archive by name alone would not be enough.
        fs::create_symlink("files.zip", tree.root() / "link-to-archive");
        QVERIFY(ZipArchive::write(tree.root(), inside, [] { return true; }));
        const CentralDirectory directory = pelquin::test::read_central_directory(inside);
        QCOMPARE(pelquin::test::entry_names(directory), std::vector<std::string>{"a.txt"});
    }

    void failures_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("broken link") << "broken link";
        QTest::newRow("link loop") << "link loop";
        QTest::newRow("unreadable file") << "unreadable file";
        QTest::newRow("link into an unsearchable folder") << "hidden target";
    }
    void failures() {
        QFETCH(QString, kind);
        const TempTree tree;
        // Lets the unprivileged user list the root; without it the walk would find nothing and no
        // failure would arise.
        fs::permissions(tree.root(), fs::perms::all);
        // Twenty good files give the archiver other work besides the one entry that fails.
        for (int i = 0; i < 20; ++i) {
            tree.write("before/f" + std::to_string(i), random_bytes(BLOCK / 3, i));
        }
        const fs::path bad = tree.root() / "zz-bad";
        if (kind == "broken link") {
            fs::create_symlink("missing", bad);
        } else if (kind == "link loop") {
            // The link points to itself, so resolving it can never end at a file.
            fs::create_symlink("zz-bad", bad);
        } else if (kind == "unreadable file") {
            tree.write("zz-bad", "secret");
            fs::permissions(bad, fs::perms::none);
        } else {
            tree.write("locked/secret", "secret");
            // The folder is closed to other users. Left alone it would just be skipped, but the
            // link in the root is an entry whose target cannot be reached, and that must fail.
            fs::permissions(tree.root() / "locked", fs::perms::owner_all);
            fs::create_symlink("locked/secret", bad);
        }
        // The other two kinds fail for any user.
        const bool unprivileged = kind == "unreadable file" || kind == "hidden target";
        bool threw = false;
        QString message;
        {
            const AsNobody nobody;
            // Asked under the changed id, as the right in question is that of the thread. QSKIP
            // leaves the function, and the destructor restores the id.
            if (unprivileged && can_open(bad)) {
                QSKIP("cannot drop the right to read every file");
            }
            // The exception is caught inside the scope and judged after it, when the thread has
            // its own id back.
            try {
                ZipArchive::write(tree.root(), out_, [] { return true; });
            } catch (const std::exception& error) {
                threw = true;
                message = error.what();
            }
        }
        QVERIFY(threw);
        // The message must name the offending entry, so that the user can find it.
        QVERIFY2(message.contains("zz-bad"), qPrintable(message));
        // Nothing is left but the output file itself, which the caller removes.
        const std::vector<std::string> left = folder_contents(out_dir_->path().toStdString());
        QVERIFY(left.empty() || left == std::vector<std::string>{"files.zip"});
    }

    void unlistableFolders() {
        const TempTree tree;
        fs::permissions(tree.root(), fs::perms::all);
        tree.write("a.txt", "a");
        tree.write("open/b.txt", "b");
        tree.write("locked/c.txt", "c");
        tree.write("locked/deeper/d.txt", "d");
        // The rights are taken away only after the files below have been written.
        fs::permissions(tree.root() / "locked", fs::perms::owner_all);
        CentralDirectory directory;
        {
            const AsNobody nobody;
            if (can_open(tree.root() / "locked")) {
                QSKIP("cannot drop the right to read every folder");
            }
            directory = archive(tree.root());
        }
        std::vector<std::string> names = pelquin::test::entry_names(directory);
        std::sort(names.begin(), names.end());
        // A folder that cannot be listed is left out with all below it and the archive still
        // succeeds, unlike an unreadable file, which makes it fail.
        QCOMPARE(names, (std::vector<std::string>{"a.txt", "open/b.txt"}));
    }

    void unlistableRoot() {
        const TempTree tree;
        tree.write("a.txt", "a");
        fs::permissions(tree.root(), fs::perms::owner_all);
        {
            const AsNobody nobody;
            if (can_open(tree.root())) {
                QSKIP("cannot drop the right to read every folder");
            }
            // Even a root that cannot be listed is no error: write() returns true and leaves a
            // valid archive without entries.
            QVERIFY(ZipArchive::write(tree.root(), out_, [] { return true; }));
        }
        QCOMPARE(file_bytes(out_), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    }

    void keepGoing_data() {
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("stop_at");  // the answer that says stop, 0 for never
        QTest::addColumn<int>("expected_calls");
        QTest::newRow("never stops: asked before each entry") << 40 << 0 << 40;
        QTest::newRow("stops before the first entry") << 40 << 1 << 1;
        QTest::newRow("stops after some entries") << 40 << 6 << 6;
        // With 600 files the first question comes while names are still being collected, and a
        // stop there must end the call as well.
        QTest::newRow("stops while the folder is walked") << 600 << 1 << 1;
    }
    void keepGoing() {
        QFETCH(int, files);
        QFETCH(int, stop_at);
        QFETCH(int, expected_calls);
        const TempTree tree;
        for (int i = 0; i < files; ++i) {
            tree.write("f" + std::to_string(i), random_bytes(BLOCK / 4, i));
        }
        int calls = 0;
        // The first call compares 1, so a stop_at of 0 never matches and the answer stays true.
        // With 6, five answers say go on and the sixth says stop.
        const bool done = ZipArchive::write(tree.root(), out_, [&] { return ++calls != stop_at; });
        QCOMPARE(done, stop_at == 0);
        // A large walk asks a few more times in between.
        if (files <= 256 || stop_at != 0) {
            QCOMPARE(calls, expected_calls);
        }
        const std::vector<std::string> left = folder_contents(out_dir_->path().toStdString());
        // After a stop the output file may or may not be there, but no other file may remain.
        QVERIFY(left.empty() || left == std::vector<std::string>{"files.zip"});
        if (done) {
            verify_readers(tree.root(), static_cast<std::size_t>(files));
        }
    }

    // A visitor who leaves during a large file need not wait for its end.
    void keepGoingWithinALargeFile() {
        const TempTree tree;
        const fs::path large = tree.root() / "large.bin";
        const int fd = open(large.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        QVERIFY(fd >= 0);
        // Gives a file of 314572800 bytes without writing any; the gap reads as zeros.
        QCOMPARE(ftruncate(fd, off_t{300} << 20), 0);
        close(fd);
        int calls = 0;
        // The first answer is yes and the second no. There is one entry, so the second question
        // has to come from within the file.
        QVERIFY(!ZipArchive::write(tree.root(), out_, [&] { return ++calls < 2; }));
        QCOMPARE(calls, 2);
    }

    // The walk's size of a file is only a first guess: what is read counts.
    void fileChangesWhileArchived_data() {
        QTest::addColumn<off_t>("new_size");
        // Grows from 67108864 to 67121209 bytes, while the next row shrinks the file to 41943139.
        // Neither is a round number of MiB.
        QTest::newRow("grows") << (off_t{64} << 20) + 12345;
        QTest::newRow("shrinks") << (off_t{40} << 20) + 99;
    }
    void fileChangesWhileArchived() {
        QFETCH(off_t, new_size);
        const TempTree tree;
        tree.write("a-first.txt", "first");
        const fs::path changing = tree.root() / "b-changing.bin";
        {
            const int fd = open(changing.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            QVERIFY(fd >= 0);
            QCOMPARE(ftruncate(fd, off_t{64} << 20), 0);
            QCOMPARE(pwrite(fd, "start", 5, 0), ssize_t{5});
            close(fd);
        }
        // At the first question, before the first entry is written, at most a few MiB of the
        // 64 MiB file have been read ahead; the change lies beyond them.
        int calls = 0;
        const auto change = [&] {
            // Only the first question changes the file. If the change fails, the answer is false,
            // which stops the archive and so fails the case.
            if (++calls == 1) {
                const int fd = open(changing.c_str(), O_WRONLY);
                // Its 23 bytes are written at new_size - 23, so they end exactly at the new end of
                // the file. Reading too little or the old contents would miss them.
                const std::string mark = "end of the new contents";
                const bool changed =
                    fd >= 0 && ftruncate(fd, new_size) == 0 &&
                    pwrite(fd, mark.data(), mark.size(), new_size - off_t(mark.size())) ==
                        static_cast<ssize_t>(mark.size());
                close(fd);
                return changed;
            }
            return true;
        };
        QVERIFY(ZipArchive::write(tree.root(), out_, change));
        // The comparison is with the tree as it is now, so the archive must hold the changed
        // contents in full.
        verify_readers(tree.root(), 2);
    }

    void fifoIsRefusedWithoutBlocking() {
        const TempTree tree;
        const fs::path fifo = tree.root() / "fifo";
        QCOMPARE(mkfifo(fifo.c_str(), 0644), 0);
        // Opening a FIFO for reading normally waits for a writer, and there is none. An input that
        // opened it that way would hang here instead of throwing.
        QVERIFY_EXCEPTION_THROWN(pelquin::ZipInputFile input(fifo), std::runtime_error);
    }
};

QTEST_GUILESS_MAIN(ZipArchiveTest)
#include "test_zip_archive.moc"
