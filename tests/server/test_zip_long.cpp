// ZIP64 archives: more entries than the classic end record can count, and a file larger than
// 4 GiB (sparse, so the disk stays cheap). Labelled long.
#include "server/ZipArchive.h"
#include "support/TempTree.h"
#include "test_zip_support.h"

#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

using pelquin::ZipArchive;
using pelquin::test::CentralDirectory;
using pelquin::test::TempTree;
namespace fs = std::filesystem;

class ZipLongTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> out_dir_;  // a fresh one per case

    fs::path out() const { return fs::path(out_dir_->path().toStdString()) / "files.zip"; }

    void verify_readers(const fs::path& root, std::size_t entries) {
        pelquin::test::verify_readers(out(), root, entries);
    }

private Q_SLOTS:
    void init() {
        out_dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(out_dir_->isValid());
    }
    void cleanup() { out_dir_.reset(); }

    void moreThan65535Entries() {
        const TempTree tree;
        const int count = 65536 + 40;
        for (int i = 0; i < count; ++i) {
            tree.write("d" + std::to_string(i % 64) + "/f" + std::to_string(i),
                       std::to_string(i) + "\n");
        }
        QVERIFY(ZipArchive::write(tree.root(), out(), [] { return true; }));
        const CentralDirectory directory = pelquin::test::read_central_directory(out());
        QCOMPARE(directory.entries.size(), static_cast<std::size_t>(count));
        QVERIFY(directory.zip64_end);
        // Only the count needs ZIP64: no entry carries the extra field.
        for (const auto& entry : directory.entries) {
            QVERIFY(!entry.zip64_extra);
        }
        verify_readers(tree.root(), static_cast<std::size_t>(count));
    }

    void fileLargerThan4GiB() {
        const TempTree tree;
        tree.write("a-small.txt", "before the large file");
        const fs::path large = tree.root() / "b-large.bin";
        const off_t size = (off_t{4} << 30) + (off_t{1} << 20) + 12345;
        {
            const int fd = open(large.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            QVERIFY(fd >= 0);
            QCOMPARE(ftruncate(fd, size), 0);
            // Marks through the file, so a misplaced block shows in the CRC.
            for (off_t at = 0; at < size; at += off_t{256} << 20) {
                const std::string mark = "mark at " + std::to_string(at);
                QCOMPARE(pwrite(fd, mark.data(), mark.size(), at),
                         static_cast<ssize_t>(mark.size()));
            }
            QCOMPARE(pwrite(fd, "end", 3, size - 3), ssize_t{3});
            close(fd);
        }
        // The large file compresses to a few MiB, so the entry after it needs no ZIP64 offset.
        tree.write("c-after.txt", "after the large file");

        QVERIFY(ZipArchive::write(tree.root(), out(), [] { return true; }));
        const CentralDirectory directory = pelquin::test::read_central_directory(out());
        QCOMPARE(directory.entries.size(), std::size_t{3});
        for (const auto& entry : directory.entries) {
            const bool needs_zip64 = entry.name == "b-large.bin";
            QVERIFY2(entry.zip64_extra == needs_zip64, entry.name.c_str());
        }
        verify_readers(tree.root(), 3);
    }
};

QTEST_GUILESS_MAIN(ZipLongTest)
#include "test_zip_long.moc"
