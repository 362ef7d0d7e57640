// Visitors who go away in the middle: of their request head, of a request body, of a download, of
// a listing page, of an archive being built or sent. Nothing is shown on the host's screen, the
// disconnects are logged at INFO where the server promises it, no temporary archive is left, and
// the server goes on serving.
#include "LoadSupport.h"
#include "server/ServerFixture.h"
#include "support/DialogRecorder.h"
#include "support/LogCapture.h"
#include "support/TempTree.h"

#include <QtTest>

#include <filesystem>
#include <memory>

using namespace pelquin;
using namespace pelquin::test;
namespace fs = std::filesystem;

namespace {

constexpr int CLIENTS = 20;
const std::string HELLO = "still serving\n";

enum class Leave {
    AtConnect,      // connected, gone before anything is sent
    InHead,         // part of the head sent, then gone once the server reads it
    InBody,         // a whole head announcing a body, part of the body, then gone
    AfterHead,      // the answer's head read, then gone
    AfterBytes,     // the head and 64 KiB of the answer read, then gone
    WhileBuilding,  // the whole request sent, gone once every archive request is being handled
};

}  // namespace

Q_DECLARE_METATYPE(Leave)

class VanishingClientsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<LogCapture> log_;
    TempTree temp_;  // the system temporary folder of this process
    TempTree shared_;
    std::unique_ptr<ServerFixture> server_;

    void visit_and_leave(const std::string& head, Leave leave, bool reset, int clients,
                         std::uintmax_t mark) {
        SlowClient client(server_->port(), 16384);
        if (leave == Leave::AtConnect) {
            client.close(reset);
            return;
        }
        if (leave == Leave::InHead) {
            client.send(head.substr(0, head.size() / 2));
            // Long enough for the connection to be accepted and its head to be waited for.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } else {
            client.send(head);
        }
        if (leave == Leave::WhileBuilding) {
            for (int i = 0;
                 i < 3000 && count_containing(log_->since(mark), "Serving zip for path") < clients;
                 ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (leave == Leave::InBody) {
            client.send(std::string(1000, 'b'));
        }
        if (leave == Leave::AfterHead || leave == Leave::AfterBytes) {
            const RawResponse answer = client.read_head();
            if (answer.code != 200) {
                throw std::runtime_error("unexpected answer: " + answer.status_line);
            }
        }
        if (leave == Leave::AfterBytes) {
            client.read(65536);
        }
        client.close(reset);
    }

private Q_SLOTS:
    void initTestCase() {
        qputenv("TMPDIR", QByteArray::fromStdString(temp_.root().string()));
        log_ = std::make_unique<LogCapture>();
        shared_.write("hello.txt", HELLO);
        shared_.write("big.bin", random_bytes(32u << 20, 7));
        for (int i = 0; i < 4000; ++i) {
            shared_.write("list/an-entry-with-a-rather-long-name-" + std::to_string(i) + ".txt",
                          "");
        }
        // Enough to compress for a while: 300 entries of 64 KiB that do not shrink.
        for (int i = 0; i < 300; ++i) {
            shared_.write("zip/part-" + std::to_string(i) + ".bin", random_bytes(65536, 100 + i));
        }
        server_ = std::make_unique<ServerFixture>(shared_.root());
    }

    void cleanupTestCase() {
        server_.reset();
        log_.reset();
    }

    void a_visitor_goes_away_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("method");
        QTest::addColumn<Leave>("leave");
        QTest::addColumn<bool>("reset");
        QTest::addColumn<int>("clients");
        // Each client leaves one of these lines (empty: none is promised).
        QTest::addColumn<QString>("logged");
        // An ERROR record that this way of leaving may leave (empty: none may).
        QTest::addColumn<QString>("tolerated");
        const QString transfer = "INFO - Client disconnected during file transfer: ";
        const QString answer = "INFO - Client disconnected: ";
        const QString reading = "ERROR - Error handling request: cannot read the request";
        QTest::newRow("at connect") << "/hello.txt"
                                    << "GET" << Leave::AtConnect << false << CLIENTS << ""
                                    << "";
        QTest::newRow("at connect, reset")
            << "/hello.txt"
            << "GET" << Leave::AtConnect << true << CLIENTS << "" << reading;
        QTest::newRow("in the request head") << "/hello.txt"
                                             << "GET" << Leave::InHead << false << CLIENTS << ""
                                             << "";
        QTest::newRow("in the request head, reset")
            << "/hello.txt"
            << "GET" << Leave::InHead << true << CLIENTS << "" << reading;
        QTest::newRow("in a request body") << "/hello.txt"
                                           << "POST" << Leave::InBody << false << CLIENTS << ""
                                           << "";
        QTest::newRow("in a request body, reset")
            << "/hello.txt"
            << "POST" << Leave::InBody << true << CLIENTS << "" << reading;
        QTest::newRow("in a download, after the head")
            << "/big.bin"
            << "GET" << Leave::AfterHead << false << CLIENTS << transfer << "";
        QTest::newRow("in a download, reset")
            << "/big.bin"
            << "GET" << Leave::AfterBytes << true << CLIENTS << transfer << "";
        QTest::newRow("in a listing page")
            << "/list/"
            << "GET" << Leave::AfterBytes << false << CLIENTS << answer << "";
        QTest::newRow("while the archive is built")
            << "/download"
            << "GET" << Leave::WhileBuilding << false << 3
            << "INFO - Client disconnected: the visitor left while the archive was built"
            << "";
        QTest::newRow("while the archive is built, reset")
            << "/download"
            << "GET" << Leave::WhileBuilding << true << 3
            << "INFO - Client disconnected: the visitor left while the archive was built"
            << "";
        QTest::newRow("while the archive is sent")
            << "/download"
            << "GET" << Leave::AfterBytes << true << 3 << answer << "";
    }

    void a_visitor_goes_away() {
        QFETCH(QString, target);
        QFETCH(QString, method);
        QFETCH(Leave, leave);
        QFETCH(bool, reset);
        QFETCH(int, clients);
        QFETCH(QString, logged);
        QFETCH(QString, tolerated);
        DialogRecorder boxes;
        const auto mark = log_->mark();
        const std::vector<std::string> headers =
            leave == Leave::InBody ? std::vector<std::string>{"Content-Length: 100000"}
                                   : std::vector<std::string>{};
        const std::string head = request(method.toStdString(), target.toStdString(), headers);
        Failures failures;
        run_parallel(
            clients, clients, [&](int) { visit_and_leave(head, leave, reset, clients, mark); },
            failures);
        QVERIFY2(failures.count() == 0, qPrintable(failures.texts().join('\n')));

        if (!logged.isEmpty()) {
            // The count is checked below, with the log in the message when it falls short.
            (void)QTest::qWaitFor(
                [&] { return count_containing(log_->since(mark), logged) >= clients; }, 30000);
            QVERIFY2(count_containing(log_->since(mark), logged) == clients,
                     qPrintable(log_->since(mark).join('\n')));
        }
        // The server goes on serving, and the visitors who left are done with.
        const RawResponse after =
            RawClient::exchange(server_->port(), request("GET", "/hello.txt"));
        QCOMPARE(after.code, 200);
        QCOMPARE(after.body, HELLO);
        QTRY_COMPARE_WITH_TIMEOUT(temporary_archives(temp_.root()), std::size_t{0}, 30000);
        QCOMPARE(boxes.settle(), QStringList{});
        QStringList errors = errors_in(log_->since(mark));
        if (!tolerated.isEmpty()) {
            errors = errors.filter(
                QRegularExpression("^(?!" + QRegularExpression::escape(tolerated) + ")"));
        }
        // A detail line of a tolerated record starts with a blank or a frame; records only.
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
        QCOMPARE(count_containing(log_->since(mark), "Zip file served successfully"), 0);
    }
};

QTEST_GUILESS_MAIN(VanishingClientsTest)
#include "test_vanishing_clients.moc"
