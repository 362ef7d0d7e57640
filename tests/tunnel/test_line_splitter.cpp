/*
 * Checks that LineSplitter finds the same lines however the stream is cut into pieces. Each data
 * row is fed whole, in two pieces at each possible cut, and byte by byte, with a new splitter each
 * time.
 */
#include "tunnel/LineSplitter.h"

#include <QtTest>

using namespace pelquin;

using Lines = std::vector<std::string>;
// Lets the type travel through QVariant, which the test's data columns use.
Q_DECLARE_METATYPE(Lines)

namespace {

Lines split(const std::vector<std::string_view>& pieces) {
    LineSplitter splitter;
    Lines lines;
    for (const auto piece : pieces) {
        for (auto& line : splitter.feed(piece)) {
            lines.push_back(std::move(line));
        }
    }
    // finish yields a last line that had no line end, as "tail" in "one\ntail", or nothing.
    if (auto last = splitter.finish()) {
        lines.push_back(std::move(*last));
    }
    return lines;
}

}  // namespace

class LineSplitterTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void splits_at_every_line_end_data() {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<Lines>("lines");
        QTest::newRow("LF") << QByteArray("one\ntwo\n") << Lines{"one", "two"};
        QTest::newRow("CR LF") << QByteArray("one\r\ntwo\r\n") << Lines{"one", "two"};
        QTest::newRow("lone CR") << QByteArray("one\rtwo\r") << Lines{"one", "two"};
        QTest::newRow("mixed") << QByteArray("a\nb\r\nc\rd") << Lines{"a", "b", "c", "d"};
        // The first CR ends "a", and the CR LF after it ends an empty line.
        QTest::newRow("CR CR LF") << QByteArray("a\r\r\nb\n") << Lines{"a", "", "b"};
        QTest::newRow("LF CR") << QByteArray("a\n\rb\n") << Lines{"a", "", "b"};
        // Read as LF, CR LF and CR, so three ends and not four.
        QTest::newRow("empty lines") << QByteArray("\n\r\n\r") << Lines{"", "", ""};
        QTest::newRow("no end at the end") << QByteArray("one\ntail") << Lines{"one", "tail"};
        QTest::newRow("blanks kept") << QByteArray("  a b \t\n") << Lines{"  a b \t"};
        QTest::newRow("nothing") << QByteArray() << Lines{};
    }
    // Every cut of the stream into two pieces, and byte by byte, gives the same lines.
    void splits_at_every_line_end() {
        QFETCH(QByteArray, stream);
        QFETCH(Lines, lines);
        const std::string_view all(stream.constData(), static_cast<std::size_t>(stream.size()));
        QCOMPARE(split({all}), lines);
        // Cuts at 0 and at the full size feed an empty piece. A cut between CR and LF must not
        // yield an extra empty line.
        for (std::size_t cut = 0; cut <= all.size(); ++cut) {
            QCOMPARE(split({all.substr(0, cut), all.substr(cut)}), lines);
        }
        std::vector<std::string_view> bytes;
        for (std::size_t i = 0; i < all.size(); ++i) {
            bytes.push_back(all.substr(i, 1));
        }
        QCOMPARE(split(bytes), lines);
    }
};

QTEST_GUILESS_MAIN(LineSplitterTest)
#include "test_line_splitter.moc"
