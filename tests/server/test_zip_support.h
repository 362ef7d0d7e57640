/*
 * Checks a finished archive from two sides. read_central_directory starts at the end of the file,
 * finds the end record, follows the ZIP64 locator if one precedes it, then walks the central
 * headers in order; a record cut short or with a wrong signature ends it with an exception. The
 * outside tools go through run_tool, and verify_readers turns their exit codes and output into Qt
 * Test checks.
 */
#pragma once

// Reading archives back in the archive suites: the central directory parsed by hand (flags,
// dates, attributes and ZIP64 records as written), and two independent readers, `unzip -t` and
// Python's zipfile, the latter comparing every entry byte for byte with the folder.

#include <QProcess>
#include <QStringList>
#include <QtTest>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelquin::test {

// Numbers stay as packed in the header: a DOS time of 0x6000, for one, means 12:00:00, with
// seconds counted in steps of two. Sizes and the local header offset are not kept.
struct CentralEntry {
    std::string name;  // raw bytes
    std::uint16_t made_by = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint32_t crc = 0;
    std::uint32_t external = 0;
    bool zip64_extra = false;
};

struct CentralDirectory {
    std::vector<CentralEntry> entries;
    bool zip64_end = false;  // a ZIP64 end-of-central-directory record is present
};

// Builds the number from the highest byte down: for the bytes 34 12 and size 2, value is 0x12
// after the first turn and 0x1234 after the second. A size above 8 would shift the top bytes out.
inline std::uint64_t little_endian(const std::string& bytes, std::size_t at, int size) {
    if (at + static_cast<std::size_t>(size) > bytes.size()) {
        throw std::runtime_error("archive record cut short");
    }
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

inline std::string read_range(const std::filesystem::path& path, std::uint64_t offset,
                              std::uint64_t size) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    // One check covers a failed open, a failed seek and a short read, as each leaves the stream
    // failed.
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return bytes;
}

inline CentralDirectory read_central_directory(const std::filesystem::path& archive) {
    const std::uint64_t file_size = std::filesystem::file_size(archive);
    // The end record takes 22 bytes plus a comment of up to 65535, and the ZIP64 locator before it
    // 20 more. That is 65577 at most, so 66000 bytes hold both; a smaller file is read whole.
    const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, 66000);
    const std::string tail = read_range(archive, file_size - tail_size, tail_size);
    const std::size_t end = tail.rfind(std::string("PK\x05\x06", 4));
    if (end == std::string::npos) {
        throw std::runtime_error("no end-of-central-directory record");
    }
    CentralDirectory result;
    std::uint64_t count = little_endian(tail, end + 10, 2);
    std::uint64_t cd_size = little_endian(tail, end + 12, 4);
    std::uint64_t cd_offset = little_endian(tail, end + 16, 4);
    // The locator is 20 bytes long and stands directly before the end record. Its byte 8 starts
    // the offset of the ZIP64 record, hence end - 20 + 8 = end - 12 below. Testing end first keeps
    // the subtraction from wrapping.
    if (end >= 20 && tail.compare(end - 20, 4, std::string("PK\x06\x07", 4)) == 0) {
        result.zip64_end = true;
        const std::string record = read_range(archive, little_endian(tail, end - 12, 8), 56);
        if (record.compare(0, 4, std::string("PK\x06\x06", 4)) != 0) {
            throw std::runtime_error("bad ZIP64 end record");
        }
        // The classic fields stop at 16 bits for the count and 32 for size and offset, so the wide
        // values replace all three.
        count = little_endian(record, 32, 8);
        cd_size = little_endian(record, 40, 8);
        cd_offset = little_endian(record, 48, 8);
    }
    const std::string cd = read_range(archive, cd_offset, cd_size);
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (cd.compare(at, 4, std::string("PK\x01\x02", 4)) != 0) {
            throw std::runtime_error("bad central directory header");
        }
        CentralEntry entry;
        entry.made_by = static_cast<std::uint16_t>(little_endian(cd, at + 4, 2));
        entry.flags = static_cast<std::uint16_t>(little_endian(cd, at + 8, 2));
        entry.method = static_cast<std::uint16_t>(little_endian(cd, at + 10, 2));
        entry.dos_time = static_cast<std::uint16_t>(little_endian(cd, at + 12, 2));
        entry.dos_date = static_cast<std::uint16_t>(little_endian(cd, at + 14, 2));
        entry.crc = static_cast<std::uint32_t>(little_endian(cd, at + 16, 4));
        const std::size_t name_size = little_endian(cd, at + 28, 2);
        const std::size_t extra_size = little_endian(cd, at + 30, 2);
        const std::size_t comment_size = little_endian(cd, at + 32, 2);
        entry.external = static_cast<std::uint32_t>(little_endian(cd, at + 38, 4));
        entry.name = cd.substr(at + 46, name_size);
        // Each extra block is a 2-byte ID, a 2-byte length and the data, so 8 data bytes move x on
        // by 12. A rest of fewer than four bytes cannot hold a block header and ends the walk.
        for (std::size_t x = at + 46 + name_size; x + 4 <= at + 46 + name_size + extra_size;) {
            if (little_endian(cd, x, 2) == 0x0001) {
                entry.zip64_extra = true;
            }
            x += 4 + little_endian(cd, x + 2, 2);
        }
        result.entries.push_back(entry);
        // A header is 46 fixed bytes plus three variable parts: with an 11-byte name and nothing
        // else, the next one starts 57 bytes on.
        at += 46 + name_size + extra_size + comment_size;
    }
    return result;
}

inline std::vector<std::string> entry_names(const CentralDirectory& directory) {
    std::vector<std::string> names;
    for (const CentralEntry& entry : directory.entries) {
        names.push_back(entry.name);
    }
    return names;
}

struct ToolResult {
    int exit_code = -1;
    QString output;
};

// Blocks without a time limit until the program ends. Stderr is merged into the output so that a
// failed check can show the tool's reason; a crash gives -1.
inline ToolResult run_tool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    process.waitForFinished(-1);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAll())};
}

inline QString path_argument(const std::filesystem::path& path) {
    return QString::fromLocal8Bit(path.c_str());
}

inline ToolResult unzip_test(const std::filesystem::path& archive) {
    return run_tool("unzip", {"-tq", path_argument(archive)});
}

// Opens the archive with Python's zipfile, checks every CRC, and compares each entry with the
// file of the same name below `root`. Prints "entries=<n>" and exits with 0 when all match.
inline ToolResult python_compare(const std::filesystem::path& archive,
                                 const std::filesystem::path& root) {
    // zipfile decodes names as UTF-8 or cp437 depending on flag bit 0x800, so encoding them back
    // the same way restores the raw bytes to look up on disk. Reading 1 MiB at a time keeps memory
    // low for huge files, and a difference in length shows as unequal blocks.
    static const char SCRIPT[] = R"(
import os, sys, zipfile
archive, root = sys.argv[1], os.fsencode(sys.argv[2])
with zipfile.ZipFile(archive) as z:
    bad = z.testzip()
    if bad is not None:
        sys.exit('bad CRC: %r' % bad)
    for info in z.infolist():
        raw = info.filename.encode('utf-8' if info.flag_bits & 0x800 else 'cp437')
        with z.open(info) as entry, open(os.path.join(root, raw), 'rb') as original:
            while True:
                a = entry.read(1 << 20)
                b = original.read(1 << 20)
                if a != b:
                    sys.exit('contents differ: %r' % raw)
                if not a:
                    break
    print('entries=%d' % len(z.infolist()))
)";
    return run_tool("python3", {"-c", SCRIPT, path_argument(archive), path_argument(root)});
}

// Both readers accept the archive, and Python's finds `entries` entries equal to the folder's
// files. A failed check returns early; the caller's test has then failed.
inline void verify_readers(const std::filesystem::path& archive, const std::filesystem::path& root,
                           std::size_t entries) {
    const auto unzip = unzip_test(archive);
    QVERIFY2(unzip.exit_code == 0, qPrintable(unzip.output));
    const auto python = python_compare(archive, root);
    QVERIFY2(python.exit_code == 0, qPrintable(python.output));
    // The script walks only the archive's entries, so a file left out of the archive shows up
    // here, in the count.
    QCOMPARE(python.output.trimmed(), QString("entries=%1").arg(entries));
}

}  // namespace pelquin::test
