// Output of the tunnel client, cut into lines and searched for the address: the address taken is
// "https://<one label>.<domain>" as it stands in the line, never the API endpoint and never the
// start of a longer host name. Lines come out the same however the stream is cut.
#include "tests/fuzz/FuzzCheck.h"
#include "tunnel/LineSplitter.h"
#include "tunnel/TunnelUrl.h"

#include <QRegularExpression>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

const QString DOMAIN = QStringLiteral("trycloudflare.com");

bool host_char(QChar c) {
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-';
}

// The leftmost "https://<label>.<domain>" not followed by a host character, found by hand.
std::optional<QString> reference(const QString& line) {
    const QString scheme = QStringLiteral("https://");
    const QString tail = QStringLiteral(".") + DOMAIN;
    for (int at = line.indexOf(scheme); at >= 0; at = line.indexOf(scheme, at + 1)) {
        int pos = at + scheme.size();
        while (pos < line.size() && host_char(line[pos])) {
            ++pos;
        }
        if (pos == at + scheme.size() || line.mid(pos, tail.size()) != tail) {
            continue;
        }
        const int end = pos + tail.size();
        if (end < line.size() && host_char(line[end])) {
            continue;
        }
        return line.mid(at, end - at);
    }
    return std::nullopt;
}

std::vector<std::string> split_all(std::string_view stream, std::size_t cut_every) {
    pelquin::LineSplitter splitter;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < stream.size(); at += cut_every) {
        for (auto& line : splitter.feed(stream.substr(at, cut_every))) {
            lines.push_back(std::move(line));
        }
    }
    if (auto last = splitter.finish()) {
        lines.push_back(std::move(*last));
    }
    return lines;
}

void check_line(const QRegularExpression& pattern, const std::string& bytes) {
    // As the supervisor reads its child's output.
    const QString line =
        QString::fromLocal8Bit(bytes.data(), static_cast<int>(bytes.size())).trimmed();
    const auto found = pelquin::find_tunnel_url(pattern, DOMAIN, line);
    const auto leftmost = reference(line);
    FUZZ_CHECK(pelquin::match_tunnel_url(pattern, line) == leftmost);
    if (!found) {
        FUZZ_CHECK(!leftmost || pelquin::is_api_endpoint(*leftmost, DOMAIN));
        return;
    }
    FUZZ_CHECK(found == leftmost);
    FUZZ_CHECK(line.contains(*found));
    FUZZ_CHECK(found->compare(QStringLiteral("https://api.") + DOMAIN, Qt::CaseInsensitive) != 0);
    const QString label = found->mid(8, found->size() - 8 - DOMAIN.size() - 1);
    FUZZ_CHECK(!label.isEmpty());
    for (const QChar c : label) {
        FUZZ_CHECK(host_char(c));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const QRegularExpression pattern = pelquin::tunnel_url_pattern(DOMAIN);
    if (size == 0) {
        return 0;
    }
    const std::size_t cut_every = data[0] % 16 + 1;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto lines = split_all(stream, stream.size() + 1);
    FUZZ_CHECK(split_all(stream, cut_every) == lines);
    for (const auto& line : lines) {
        FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
        check_line(pattern, line);
    }
    return 0;
}
