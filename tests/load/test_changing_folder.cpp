// A shared folder that changes while visitors list it, download from it (whole and ranges) and
// fetch its archive: files added, removed, renamed, truncated and grown, a sub-folder removed.
// Every answer is well-formed HTTP, a file that did not change arrives byte for byte, a changing
// file arrives as some prefix of what it held (with the zero-copy caveat at held_or_cut), nothing
// from outside the shared folder leaks, and the server goes on serving. The only box allowed is the
// archive's own failure for a file that vanished during its walk, which is what the host is meant
// to see then.
#include "LoadSupport.h"
#include "server/ServerFixture.h"
#include "support/DialogRecorder.h"
#include "support/LogCapture.h"
#include "support/TempTree.h"

#include <QtTest>

#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

using namespace pelquin;
using namespace pelquin::test;
namespace fs = std::filesystem;

namespace {

constexpr int CHURN_FILES = 16;
constexpr std::size_t CHURN_SIZE = 256u << 10;
constexpr std::size_t GROWTH = 64u << 10;
constexpr std::size_t ADDED_SIZE = 4096;
constexpr int ADDED_ASKED = 64;  // the first files added are the ones visitors ask for
constexpr int ADDED_MOST = 2000;
constexpr int VISITORS = 12;
constexpr int REQUESTS_PER_VISITOR = 50;
constexpr int ARCHIVES = 3;
const std::string SECRET = "outside-the-shared-folder-c41e";

enum class Mutation { Add, Remove, Rename, Truncate, Grow, RemoveFolder };

// What a visitor asks for; the index picks the file where there is a choice.
enum class Kind {
    ListRoot,
    ListChurn,
    ListSub,
    StableWhole,
    StableRange,
    ChurnWhole,
    ChurnRange,
    SubWhole,
    Added,
    Outside,
    Archive,
};
constexpr int KINDS_BUT_ARCHIVE = 10;

std::string churn_name(int k) {
    return "churn/file-" + std::to_string(k) + ".bin";
}
std::string sub_name(int k) {
    return "churn/sub/inner-" + std::to_string(k) + ".bin";
}
std::string added_name(int n) {
    return "churn/added-" + std::to_string(n) + ".bin";
}
std::string added_content(int n) {
    return random_bytes(ADDED_SIZE, 9000 + static_cast<std::uint64_t>(n));
}

// Whether `body` is what the file held from `start`. Bodies go out with sendfile, so the socket
// sends the file's pages as they stand when they leave: a truncation zeroes the tail of the page
// at the cut in place, also while that page waits in a socket buffer. With `cut_may_show` those
// bytes may arrive as zeros; anything else the file never held still fails.
bool held_or_cut(const std::string& body, const std::string& content, std::uint64_t start,
                 bool cut_may_show) {
    if (start > content.size() || body.size() > content.size() - start) {
        return false;
    }
    for (std::size_t at = 0; at < body.size(); ++at) {
        if (body[at] != content[start + at] && !(cut_may_show && body[at] == '\0')) {
            return false;
        }
    }
    return true;
}

// Where a body first departs from what the file may hold, and what stands there.
std::string first_difference(const std::string& body, const std::string& content,
                             std::uint64_t start) {
    std::size_t at = 0;
    while (at < body.size() && start + at < content.size() && body[at] == content[start + at]) {
        ++at;
    }
    std::size_t zeros = 0;
    while (at + zeros < body.size() && body[at + zeros] == '\0') {
        ++zeros;
    }
    return std::to_string(body.size()) + " bytes, the first odd one at " + std::to_string(at) +
           ", followed by " + std::to_string(zeros) + " zero bytes";
}

// Everything a changing file can hold at any moment is a prefix of this: its first content
// followed by what "grow" appends.
std::string churn_content(int k, std::uint64_t seed_base) {
    return random_bytes(CHURN_SIZE, seed_base + static_cast<std::uint64_t>(k)) +
           random_bytes(GROWTH, seed_base + 500 + static_cast<std::uint64_t>(k));
}

void write_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void fail(const std::string& text) {
    throw std::runtime_error(text);
}

// The entries of an archive, each read through libzip, which checks its CRC.
std::map<std::string, std::string> read_archive(const std::string& bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* archive =
        source ? zip_open_from_source(source, ZIP_CHECKCONS | ZIP_RDONLY, &error) : nullptr;
    if (archive == nullptr) {
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        if (source) {
            zip_source_free(source);
        }
        fail("unreadable archive: " + text);
    }
    zip_error_fini(&error);
    std::map<std::string, std::string> entries;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto at = static_cast<zip_uint64_t>(i);
        zip_stat_t info;
        zip_file_t* file =
            zip_stat_index(archive, at, 0, &info) == 0 ? zip_fopen_index(archive, at, 0) : nullptr;
        std::string content(file ? info.size : 0, '\0');
        const zip_int64_t got =
            file ? zip_fread(file, content.data(), content.size()) : zip_int64_t{-1};
        // A further read finds the end and checks the CRC.
        char extra = 0;
        const bool bad = got != static_cast<zip_int64_t>(content.size()) ||
                         (file && zip_fread(file, &extra, 1) != 0);
        if (file) {
            zip_fclose(file);
        }
        if (bad) {
            const std::string text = zip_strerror(archive);
            zip_close(archive);
            fail("archive entry " + std::to_string(i) + " unreadable: " + text);
        }
        entries[info.name] = std::move(content);
    }
    zip_close(archive);
    return entries;
}

}  // namespace

Q_DECLARE_METATYPE(Mutation)

class ChangingFolderTest : public QObject {
    Q_OBJECT

    std::unique_ptr<LogCapture> log_;
    TempTree temp_;  // the system temporary folder of this process
    TempTree outer_;
    fs::path shared_;
    std::map<std::string, std::string> stable_;  // relative name -> content
    std::vector<std::string> churn_;
    std::vector<std::string> sub_;
    std::vector<std::string> added_;
    std::unique_ptr<ServerFixture> server_;

    fs::path at(const std::string& relative) const { return shared_ / relative; }

    // The folder as it stands at the start of each case.
    void restore() {
        fs::remove_all(at("churn"));
        fs::create_directories(at("churn/sub"));
        for (int k = 0; k < CHURN_FILES; ++k) {
            write_file(at(churn_name(k)), std::string_view(churn_[k]).substr(0, CHURN_SIZE));
            write_file(at(sub_name(k)), std::string_view(sub_[k]).substr(0, CHURN_SIZE));
        }
    }

    // One step of the mutation; odd steps undo what the even step before did.
    void mutate(Mutation mutation, int step) {
        const int k = (step / 2) % CHURN_FILES;
        const bool undo = step % 2 == 1;
        const fs::path file = at(churn_name(k));
        const std::string_view first = std::string_view(churn_[k]).substr(0, CHURN_SIZE);
        std::error_code ignored;
        switch (mutation) {
            case Mutation::Add:
                if (step < ADDED_MOST) {
                    write_file(at(added_name(step)), added_content(step));
                }
                break;
            case Mutation::Remove:
                if (undo) {
                    write_file(file, first);
                } else {
                    fs::remove(file, ignored);
                }
                break;
            case Mutation::Rename:
                if (undo) {
                    fs::rename(file.string() + ".moved", file, ignored);
                } else {
                    fs::rename(file, file.string() + ".moved", ignored);
                }
                break;
            case Mutation::Truncate:
                if (undo) {
                    write_file(file, first);
                } else {
                    fs::resize_file(file, CHURN_SIZE / 3, ignored);
                }
                break;
            case Mutation::Grow:
                if (undo) {
                    fs::resize_file(file, CHURN_SIZE, ignored);
                } else {
                    std::ofstream(file, std::ios::binary | std::ios::app)
                        .write(churn_[k].data() + CHURN_SIZE, GROWTH);
                }
                break;
            case Mutation::RemoveFolder:
                if (undo) {
                    fs::create_directories(at("churn/sub"), ignored);
                    for (int i = 0; i < CHURN_FILES; ++i) {
                        write_file(at(sub_name(i)),
                                   std::string_view(sub_[i]).substr(0, CHURN_SIZE));
                    }
                } else {
                    fs::remove_all(at("churn/sub"), ignored);
                }
                break;
        }
    }

    struct Ask {
        std::string target;
        std::string range;      // a Range header value, or empty
        std::uint64_t start;    // of the range
        const std::string* of;  // what the file may hold (a prefix of it), or nullptr
        bool stable;
    };

    Ask ask_for(Kind kind, int i) const {
        const int k = i % CHURN_FILES;
        const std::uint64_t start = static_cast<std::uint64_t>(i) * 7919u % CHURN_SIZE;
        const std::string range =
            "bytes=" + std::to_string(start) + "-" + std::to_string(start + 40000);
        switch (kind) {
            case Kind::ListRoot:
                return {"/", "", 0, nullptr, true};
            case Kind::ListChurn:
                return {"/churn/", "", 0, nullptr, false};
            case Kind::ListSub:
                return {"/churn/sub/", "", 0, nullptr, false};
            case Kind::StableWhole:
                return {"/stable/" + std::string(i % 2 ? "big.bin" : "sub/x.bin"), "", 0,
                        &stable_.at(i % 2 ? "stable/big.bin" : "stable/sub/x.bin"), true};
            case Kind::StableRange:
                return {"/stable/big.bin", range, start, &stable_.at("stable/big.bin"), true};
            case Kind::ChurnWhole:
                return {"/" + churn_name(k), "", 0, &churn_[k], false};
            case Kind::ChurnRange:
                return {"/" + churn_name(k), range, start, &churn_[k], false};
            case Kind::SubWhole:
                return {"/" + sub_name(k), "", 0, &sub_[k], false};
            case Kind::Added:
                return {"/" + added_name(i % ADDED_ASKED), "", 0, &added_[i % ADDED_ASKED], false};
            case Kind::Outside:
                return {i % 2 ? "/churn/../../secret.txt" : "/%2e%2e/secret.txt", "", 0, nullptr,
                        true};
            default:
                return {"/download", "", 0, nullptr, false};
        }
    }

    // Throws with a description when the answer breaks a promise.
    void check(Kind kind, const Ask& ask, const RawResponse& answer, bool archive_may_fail,
               bool cut_may_show) const {
        const std::string what = ask.target + (ask.range.empty() ? "" : " " + ask.range) + ": ";
        if (answer.raw.find(SECRET) != std::string::npos) {
            fail(what + "bytes from outside the shared folder");
        }
        if (kind == Kind::Archive && archive_may_fail && answer.raw.empty()) {
            return;  // the archive failed before its head: the connection closes with nothing
        }
        if (answer.code < 100 || answer.code > 599 ||
            answer.status_line.rfind("HTTP/1.0 ", 0) != 0) {
            fail(what + "not an HTTP answer: '" + answer.raw.substr(0, 80) + "'");
        }
        const std::string* announced = answer.header("Content-Length");
        if (announced == nullptr || answer.body.size() > std::stoull(*announced)) {
            fail(what + answer.status_line + " with " + std::to_string(answer.body.size()) +
                 " bytes beyond its length");
        }
        const bool changing_file = ask.of != nullptr && !ask.stable;
        if (!changing_file && answer.body.size() != std::stoull(*announced)) {
            fail(what + answer.status_line + " cut short at " + std::to_string(answer.body.size()) +
                 " of " + *announced);
        }
        if (kind == Kind::Archive) {
            check_archive(what, answer);
            return;
        }
        check_code(kind, what, answer);
        if (ask.of != nullptr && (answer.code == 200 || answer.code == 206)) {
            const std::uint64_t start = answer.code == 206 ? ask.start : 0;
            if (!held_or_cut(answer.body, *ask.of, start, cut_may_show && !ask.stable)) {
                fail(what + answer.status_line + ": bytes that the file never held, " +
                     first_difference(answer.body, *ask.of, start));
            }
            if (ask.stable && ask.range.empty() && answer.body != *ask.of) {
                fail(what + "not the whole unchanged file");
            }
        }
    }

    static void check_code(Kind kind, const std::string& what, const RawResponse& answer) {
        std::vector<int> allowed;
        switch (kind) {
            case Kind::ListRoot:
            case Kind::ListChurn:
            case Kind::StableWhole:
                allowed = {200};
                break;
            case Kind::StableRange:
                allowed = {206};
                break;
            case Kind::ListSub:
                allowed = {200, 404};
                break;
            case Kind::Outside:
                allowed = {404};
                break;
            default:
                // Gone between the routing and the opening: a clean 500; cut below the range: 416.
                allowed = {200, 206, 404, 416, 500};
        }
        if (std::find(allowed.begin(), allowed.end(), answer.code) == allowed.end()) {
            fail(what + "unexpected " + answer.status_line);
        }
        const bool listing = kind == Kind::ListRoot || kind == Kind::ListChurn ||
                             (kind == Kind::ListSub && answer.code == 200);
        if (listing && (answer.body.rfind("<!DOCTYPE HTML>", 0) != 0 ||
                        answer.body.find("</body></html>") == std::string::npos)) {
            fail(what + "a listing page that is not whole");
        }
    }

    void check_archive(const std::string& what, const RawResponse& answer) const {
        if (answer.code != 200) {
            fail(what + "unexpected " + answer.status_line);
        }
        const auto entries = read_archive(answer.body);
        for (const auto& [name, content] : stable_) {
            const auto found = entries.find(name);
            if (found == entries.end() || found->second != content) {
                fail(what + "the unchanged file " + name + " is missing or differs");
            }
        }
        for (const auto& [name, content] : entries) {
            if (content.find(SECRET) != std::string::npos || name.find("..") != std::string::npos) {
                fail(what + "an entry from outside the shared folder: " + name);
            }
        }
    }

private Q_SLOTS:
    void initTestCase() {
        qputenv("TMPDIR", QByteArray::fromStdString(temp_.root().string()));
        log_ = std::make_unique<LogCapture>();
        outer_.write("secret.txt", SECRET);
        shared_ = outer_.mkdir("share");
        stable_ = {{"stable/big.bin", random_bytes(8u << 20, 11)},
                   {"stable/small.txt", "unchanged all along\n"},
                   {"stable/sub/x.bin", random_bytes(300000, 12)}};
        for (const auto& [name, content] : stable_) {
            outer_.write("share/" + name, content);
        }
        for (int k = 0; k < CHURN_FILES; ++k) {
            churn_.push_back(churn_content(k, 100));
            sub_.push_back(churn_content(k, 2000));
        }
        for (int n = 0; n < ADDED_ASKED; ++n) {
            added_.push_back(added_content(n));
        }
        server_ = std::make_unique<ServerFixture>(shared_);
    }

    void cleanupTestCase() {
        server_.reset();
        log_.reset();
    }

    void visitors_while_the_folder_changes_data() {
        QTest::addColumn<Mutation>("mutation");
        QTest::addColumn<bool>("archive_may_fail");  // a file it listed may vanish before read
        QTest::newRow("files added") << Mutation::Add << false;
        QTest::newRow("files removed") << Mutation::Remove << true;
        QTest::newRow("files renamed") << Mutation::Rename << true;
        QTest::newRow("files truncated") << Mutation::Truncate << false;
        QTest::newRow("files grown") << Mutation::Grow << false;
        QTest::newRow("a sub-folder removed") << Mutation::RemoveFolder << true;
    }

    void visitors_while_the_folder_changes() {
        QFETCH(Mutation, mutation);
        QFETCH(bool, archive_may_fail);
        restore();
        DialogRecorder boxes;
        const auto mark = log_->mark();
        std::atomic<bool> visiting{true};
        std::atomic<int> steps{0};
        std::thread mutator([&] {
            while (visiting) {
                mutate(mutation, steps++);
                // Often enough to meet every request in a changed state, not so often that
                // the disk is all the machine does.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        Failures failures;
        std::atomic<int> archives_served{0};
        run_parallel(
            VISITORS, VISITORS,
            [&](int visitor) {
                for (int i = 0; i < REQUESTS_PER_VISITOR; ++i) {
                    const bool archive = visitor == 0 &&
                                         i % (REQUESTS_PER_VISITOR / ARCHIVES) == 0 &&
                                         i / (REQUESTS_PER_VISITOR / ARCHIVES) < ARCHIVES;
                    const Kind kind = archive
                                          ? Kind::Archive
                                          : static_cast<Kind>((visitor + i) % KINDS_BUT_ARCHIVE);
                    const Ask ask = ask_for(kind, visitor * REQUESTS_PER_VISITOR + i);
                    const RawResponse answer = RawClient::exchange(
                        server_->port(), request("GET", ask.target,
                                                 ask.range.empty() ? std::vector<std::string>{}
                                                                   : std::vector<std::string>{
                                                                         "Range: " + ask.range}));
                    check(kind, ask, answer, archive_may_fail, mutation == Mutation::Truncate);
                    archives_served += archive && answer.code == 200 ? 1 : 0;
                }
            },
            failures);
        visiting = false;
        mutator.join();
        QVERIFY2(failures.count() == 0, qPrintable(QString::number(failures.count()) +
                                                   " failed:\n" + failures.texts().join('\n')));
        qInfo("%d mutation steps, %d of %d archives whole", steps.load(), archives_served.load(),
              ARCHIVES);
        QVERIFY(steps > 2);

        // Still serving, the change undone or not.
        const RawResponse after =
            RawClient::exchange(server_->port(), request("GET", "/stable/small.txt"));
        QCOMPARE(after.code, 200);
        QCOMPARE(after.body, stable_.at("stable/small.txt"));
        const QString vanished = "Failed to create/serve zip file: Cannot read '" +
                                 QString::fromStdString(at("churn").string()) + "/";
        const QStringList shown = boxes.settle();
        for (const QString& text : shown) {
            QVERIFY2(archive_may_fail && text.startsWith(vanished) &&
                         text.endsWith("No such file or directory"),
                     qPrintable(shown.join('\n')));
        }
        QCOMPARE(shown.size(), ARCHIVES - archives_served);
        QCOMPARE(count_containing(log_->since(mark), "Error creating/serving zip file: "),
                 ARCHIVES - archives_served);
        QTRY_COMPARE_WITH_TIMEOUT(temporary_archives(temp_.root()), std::size_t{0}, 10000);
    }
};

QTEST_GUILESS_MAIN(ChangingFolderTest)
#include "test_changing_folder.moc"
