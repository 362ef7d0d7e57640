/*
 * Checks ErrorHandler: a guard that runs a function, catches what it throws, logs it and passes it
 * to a registered callback, and the catalogue that turns error codes into messages. init registers
 * a callback that notes the error and its thread in shown_, and the cases compare this list and
 * the log records read through a LogTail. On the GUI thread the callback has run when the guard
 * returns; a failure on a worker thread waits until the GUI thread processes events. The callback
 * is shared by the whole process, so cleanup delivers what is pending and then removes it.
 */
#include "errors/error_handler.h"
#include "support/LogCapture.h"
#include "support/TempTree.h"

#include <QThread>
#include <QtTest>

#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace pelquin;

namespace {

// One call of the callback: what a window would have put into a box, and whether it could have
// done so on the thread it was called on.
struct Shown {
    std::string error_type;
    std::string message;
    bool on_gui_thread;
};

// The three kinds of failure that the guard treats differently: an error with its own code and
// message, a standard exception with a text only, and a thrown value with neither.
enum class Failure { Pelquin, Runtime, NotStd };

void fail(Failure kind) {
    switch (kind) {
        case Failure::Pelquin:
            throw PelquinError("PORT_ERROR", "No port today.");
        case Failure::Runtime:
            throw std::runtime_error("disk on fire");
        case Failure::NotStd:
            // An int has no what(), so the guard can only name its type.
            throw 42;
    }
}

// Runs the body on a thread of its own and waits for it to end.
template <typename Body>
void on_worker(Body body) {
    // After the join the worker has handed over its failures, but none has been delivered, because
    // the waiting GUI thread processes no events. Several cases rest on this.
    std::thread worker(body);
    worker.join();
}

// The catalogue text, which is what a box shows for a failure that is not a PelquinError; the
// exception's own text goes to the log only.
const std::string SERVING_MESSAGE = ErrorHandler::get_user_friendly_message("FILE_SERVING_ERROR");

}  // namespace

// Lets a Failure be stored in a column of test data and fetched again by type.
Q_DECLARE_METATYPE(Failure)

class ErrorHandlerTest : public QObject {
    Q_OBJECT

    test::TempTree home_;
    // One log file serves all cases, so each case that checks records makes a tail of its own
    // before it causes a failure.
    std::filesystem::path log_;
    std::vector<Shown> shown_;

    // The callback keeps a pointer to this object and must not outlive it; cleanup takes it out
    // after each case.
    void record_boxes() {
        ErrorHandler::set_error_callback([this](const PelquinError& error) {
            shown_.push_back(
                {error.error_type, error.message, QThread::currentThread() == qApp->thread()});
        });
    }

private Q_SLOTS:
    void initTestCase() { log_ = test::log_below_home(home_.root()); }

    // Runs before each case and each data row, so a row starts with an empty list and the
    // recording callback, whatever the row before had registered.
    void init() {
        shown_.clear();
        record_boxes();
    }

    void cleanup() {
        QCoreApplication::processEvents();  // nothing handed over may reach the next case
        // An empty callback unregisters the current one; this comes after the events, which may
        // still need it.
        ErrorHandler::set_error_callback({});
    }

    // Runs first: no callback has been registered in this process yet.
    void guard_before_any_callback_is_logged_only() {
        // init has already registered the recorder, so it is taken out again here.
        ErrorHandler::set_error_callback({});
        const test::LogTail tail(log_);
        ErrorHandler::handle_error("SERVER_START_ERROR", [] { fail(Failure::Runtime); });
        on_worker([] {
            ErrorHandler::handle_error("SERVER_START_ERROR", [] { fail(Failure::Pelquin); });
        });
        record_boxes();  // a window registering afterwards gets nothing of the earlier failures
        // Comes after the registration on purpose: a failure that had been kept for later would
        // now reach the recorder and fail the next check.
        QCoreApplication::processEvents();
        QVERIFY(shown_.empty());
        // A failure writes two records, one with the code and text and one with the exception's
        // type and text. The second pair shows PORT_ERROR although the guard was given
        // SERVER_START_ERROR: the code of a PelquinError wins.
        QCOMPARE(tail.records(), QStringList({"ERROR - SERVER_START_ERROR: disk on fire",
                                              "std::runtime_error: disk on fire",
                                              "ERROR - PORT_ERROR: No port today.",
                                              "pelquin::PelquinError: No port today."}));
    }

    // Each row gives the guard's code and the failure, then what the box and the log must hold.
    // The box and the log differ for other exceptions: a friendly message in one, the raw text in
    // the other.
    void guard_paths_data() {
        QTest::addColumn<QString>("guard_code");
        QTest::addColumn<Failure>("failure");
        QTest::addColumn<QString>("shown_type");
        QTest::addColumn<QString>("shown_message");
        QTest::addColumn<QStringList>("log");

        const QString start_message =
            QString::fromStdString(ErrorHandler::get_user_friendly_message("SERVER_START_ERROR"));
        QTest::newRow("own code and message of a PelquinError")
            << "SERVER_START_ERROR" << Failure::Pelquin << "PORT_ERROR"
            << "No port today."
            << QStringList{"ERROR - PORT_ERROR: No port today.",
                           "pelquin::PelquinError: No port today."};
        QTest::newRow("other exception: guard code, catalogue message")
            << "SERVER_START_ERROR" << Failure::Runtime << "SERVER_START_ERROR" << start_message
            << QStringList{"ERROR - SERVER_START_ERROR: disk on fire",
                           "std::runtime_error: disk on fire"};
        // The text after the code is empty, and the type record has no colon since there is
        // nothing to follow it.
        QTest::newRow("exception without a text")
            << "SERVER_START_ERROR" << Failure::NotStd << "SERVER_START_ERROR" << start_message
            << QStringList{"ERROR - SERVER_START_ERROR: ", "int"};
        // Code and message part ways: the unknown code is passed on unchanged, while the message
        // is that of UNKNOWN_ERROR.
        QTest::newRow("guard code outside the catalogue keeps its code")
            << "NOT_A_CODE" << Failure::Runtime << "NOT_A_CODE"
            << QString::fromStdString(ErrorHandler::get_user_friendly_message("UNKNOWN_ERROR"))
            << QStringList{"ERROR - NOT_A_CODE: disk on fire", "std::runtime_error: disk on fire"};
    }

    void guard_paths() {
        QFETCH(QString, guard_code);
        QFETCH(Failure, failure);
        QFETCH(QString, shown_type);
        QFETCH(QString, shown_message);
        QFETCH(QStringList, log);

        const test::LogTail tail(log_);
        // Stays true only if the body began and was cut off by the throw; a body that ran to its
        // end would set it back to false.
        bool went_on = false;
        ErrorHandler::handle_error(guard_code.toStdString(), [&] {
            went_on = true;
            fail(failure);
            went_on = false;
        });
        QVERIFY(went_on);                         // what ran before the throw stays done
        QCOMPARE(shown_.size(), std::size_t{1});  // on the GUI thread: before the guard returns
        QCOMPARE(QString::fromStdString(shown_[0].error_type), shown_type);
        QCOMPARE(QString::fromStdString(shown_[0].message), shown_message);
        QVERIFY(shown_[0].on_gui_thread);
        QCOMPARE(tail.records(), log);
    }

    void guard_that_succeeds_shows_and_logs_nothing() {
        const test::LogTail tail(log_);
        // Counts the calls, since a guard that tried the body twice would also show and log
        // nothing.
        int runs = 0;
        ErrorHandler::handle_error("SERVER_START_ERROR", [&] { ++runs; });
        QCOMPARE(runs, 1);
        QVERIFY(shown_.empty());
        QVERIFY(tail.records().isEmpty());
    }

    void guard_survives_a_throwing_callback_data() {
        QTest::addColumn<bool>("from_worker");
        QTest::newRow("GUI thread") << false;
        QTest::newRow("worker thread") << true;
    }

    void guard_survives_a_throwing_callback() {
        QFETCH(bool, from_worker);
        // Replaces the recorder, so this case can only be judged by the log.
        ErrorHandler::set_error_callback(
            [](const PelquinError&) { throw std::runtime_error("box broke"); });
        const test::LogTail tail(log_);
        const auto guarded = [] {
            ErrorHandler::handle_error("UI_INTERACTION_ERROR", [] { fail(Failure::Pelquin); });
        };
        // handle_error is noexcept: an escaping exception would end this test program.
        if (from_worker) {
            on_worker(guarded);
        } else {
            guarded();
        }
        // In the worker row the callback runs, and throws, only here; in the GUI row it has done
        // so already. Without this line the last record would be missing for the worker.
        QCoreApplication::processEvents();
        QCOMPARE(tail.records(), QStringList({"ERROR - PORT_ERROR: No port today.",
                                              "pelquin::PelquinError: No port today.",
                                              "ERROR - Failed to show error dialog: box broke"}));
    }

    void worker_hands_over_in_order_without_merging() {
        const test::LogTail tail(log_);
        on_worker([] {
            // The second text comes twice, to show that equal failures each get a box. The guard
            // stands inside the loop, so a throw ends one round and not the loop.
            for (const char* text : {"first", "second", "second"}) {
                ErrorHandler::handle_error("SERVER_START_ERROR", [text] {
                    throw PelquinError("SERVER_START_ERROR", text);
                });
            }
        });
        // The worker has returned and nothing has been shown: the boxes wait for the GUI thread.
        QVERIFY(shown_.empty());
        // Processes events while it waits, and that is what delivers the three boxes.
        QTRY_COMPARE(shown_.size(), std::size_t{3});
        QCOMPARE(shown_[0].message, std::string("first"));
        QCOMPARE(shown_[1].message, std::string("second"));
        QCOMPARE(shown_[2].message, std::string("second"));
        for (const auto& box : shown_) {
            QVERIFY(box.on_gui_thread);
        }
        // The spaces and the dash in the filter select the records with the code and leave out
        // those with the exception type.
        QCOMPARE(tail.records().filter(" - SERVER_START_ERROR: ").size(), 3);
    }

    // While a box is open, a failure of request handling with the same text is logged only;
    // other texts, and failures of the application itself, still get their box.
    void request_repeats_of_an_open_box_are_logged_only() {
        struct Call {
            std::string message;
            int depth;
        };
        std::vector<Call> calls;
        // Number of callbacks running at the moment: 1 for a box on its own, 2 for one that opens
        // while another is still open.
        int depth = 0;
        bool inner_done = false;
        // Always fails with the same text, so its calls differ only in whether a request or the
        // application is the source.
        const auto serving_failure = [](ErrorSource source) {
            ErrorHandler::handle_error(
                "FILE_SERVING_ERROR", [] { throw std::runtime_error("broken pipe"); }, source);
        };
        ErrorHandler::set_error_callback([&](const PelquinError& error) {
            ++depth;
            calls.push_back({error.message, depth});
            if (!inner_done) {
                // Set before the nested failures are raised, because delivering them enters this
                // callback again; otherwise each nested box would raise further ones.
                inner_done = true;
                // The box is open: its modal loop delivers what workers hand over meanwhile.
                on_worker([&] {
                    // Same text as the open box and from a request: the one failure of the three
                    // that gets no box.
                    serving_failure(ErrorSource::Request);
                    ErrorHandler::handle_error(
                        "FILE_SERVING_ERROR",
                        [] { throw PelquinError("FILE_SERVING_ERROR", "another text"); },
                        ErrorSource::Request);
                    // Same text again, but from the application, so it is shown even though the
                    // box is open.
                    serving_failure(ErrorSource::Application);
                });
                // Stands in for the modal loop of a real box: the nested callbacks run inside this
                // call, at depth 2.
                QCoreApplication::processEvents();
            }
            --depth;
        });

        const test::LogTail tail(log_);
        on_worker([&] { serving_failure(ErrorSource::Request); });
        // Waiting for depth 0 as well makes sure that the first box has closed before the results
        // are read.
        QTRY_VERIFY(inner_done && depth == 0);
        // Four failures were raised and one was held back: the first, the other text and the
        // application's remain, in this order.
        QCOMPARE(calls.size(), std::size_t{3});
        QCOMPARE(calls[0].message, SERVING_MESSAGE);
        QCOMPARE(calls[1].message, std::string("another text"));
        QCOMPARE(calls[1].depth, 2);
        QCOMPARE(calls[2].message, SERVING_MESSAGE);
        QCOMPARE(calls[2].depth, 2);
        const QStringList records = tail.records();
        // The first failure, the held-back repeat and the application's are all logged; only the
        // box is left out for the repeat. The failure with the other text does not match the
        // filter.
        QCOMPARE(records.filter("ERROR - FILE_SERVING_ERROR: broken pipe").size(), 3);
        QCOMPARE(records.filter("Error dialog already shown, not shown again: ").size(), 1);

        // Once the box is closed the same text is shown again.
        on_worker([&] { serving_failure(ErrorSource::Request); });
        QTRY_COMPARE(calls.size(), std::size_t{4});
        QCOMPARE(calls[3].message, SERVING_MESSAGE);
        // Depth 1 shows that this box opened by itself, with no other one below it.
        QCOMPARE(calls[3].depth, 1);
    }

    // The list is not alphabetical, so the catalogue must keep its entries in the order written; a
    // container that sorts its keys would fail here.
    void catalogue_order_and_size() {
        const QStringList expected = {"CLOUDFLARE_CONNECTION_ERROR",
                                      "FILE_SERVER_START_ERROR",
                                      "DIRECTORY_ACCESS_ERROR",
                                      "AUTHENTICATION_ERROR",
                                      "PORT_ERROR",
                                      "SERVER_START_ERROR",
                                      "APPLICATION_STARTUP_ERROR",
                                      "FILE_SERVING_ERROR",
                                      "ZIP_CREATION_ERROR",
                                      "UI_INTERACTION_ERROR",
                                      "ENCRYPTION_ERROR",
                                      "SERVER_STOP_ERROR",
                                      "UNKNOWN_ERROR",
                                      "BUFFER_INITIALIZATION_ERROR",
                                      "THREAD_INITIALIZATION_ERROR",
                                      "SOCKET_CONFIG_ERROR",
                                      "RANGE_PARSING_ERROR",
                                      "RANGE_VALIDATION_ERROR",
                                      "RANGE_SERVING_ERROR",
                                      "TRANSFER_LIMIT_ERROR",
                                      "FILE_NOT_READABLE",
                                      "TRANSFER_INTERRUPTED",
                                      "STREAM_ERROR",
                                      "BUFFER_ERROR",
                                      "ZIP_STREAMING_ERROR",
                                      "WAKE_LOCK_ERROR",
                                      "WAKE_LOCK_ACTIVATION_ERROR",
                                      "WAKE_LOCK_DEACTIVATION_ERROR",
                                      "CLOUDFLARE_PROCESS_ERROR",
                                      "DIRECTORY_LISTING_ERROR",
                                      "AUTH_HEADER_PARSING_ERROR",
                                      "WAKE_LOCK_PLATFORM_ERROR"};
        QStringList codes;
        for (const auto& [code, message] : ErrorHandler::ERROR_MESSAGES()) {
            codes << QString::fromStdString(code);
            QVERIFY2(!message.empty(), code.c_str());
        }
        // One comparison covers order, missing, added and repeated codes, so a new code has to be
        // entered in the list above at the same place.
        QCOMPARE(codes, expected);
    }

    // Codes must match exactly, including their case. Anything else, the empty code too, gives the
    // general message and no exception.
    void user_friendly_message_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        const QString unknown =
            "An unexpected error occurred. Please try again or contact support if the issue "
            "persists.";
        QTest::newRow("first row") << "CLOUDFLARE_CONNECTION_ERROR"
                                   << "Unable to establish a secure connection. Please check "
                                      "your internet connection and try again.";
        QTest::newRow("startup") << "APPLICATION_STARTUP_ERROR"
                                 << "The application encountered an error during startup. Please "
                                    "restart the application. If the problem persists, contact "
                                    "support.";
        QTest::newRow("last row") << "WAKE_LOCK_PLATFORM_ERROR"
                                  << "System sleep prevention is not supported on your operating "
                                     "system.";
        QTest::newRow("unknown code") << "NO_SUCH_ERROR" << unknown;
        QTest::newRow("empty code") << "" << unknown;
        QTest::newRow("case matters") << "port_error" << unknown;
    }

    void user_friendly_message() {
        QFETCH(QString, code);
        QFETCH(QString, message);
        QCOMPARE(
            QString::fromStdString(ErrorHandler::get_user_friendly_message(code.toStdString())),
            message);
    }
};

// Creates an application without a GUI, which is enough here: the cases need its thread and event
// processing, while the boxes are replaced by callbacks.
QTEST_GUILESS_MAIN(ErrorHandlerTest)
#include "test_error_handler.moc"
