/*
 * Finds a tunnel address in a line by matching a pattern and then refusing the API endpoint.
 */
#include "tunnel/TunnelUrl.h"

namespace pelquin {

QRegularExpression tunnel_url_pattern(const QString& domain) {
    // The label cannot contain a full stop, so it is the only one before the domain. The domain is
    // escaped to match literally.
    return QRegularExpression(QStringLiteral("https://[A-Za-z0-9-]+\\.") +
                              QRegularExpression::escape(domain) +
                              QStringLiteral("(?![A-Za-z0-9-])"));
}

std::optional<QString> match_tunnel_url(const QRegularExpression& pattern, const QString& line) {
    const QRegularExpressionMatch match = pattern.match(line);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    return match.captured(0);
}

bool is_api_endpoint(const QString& address, const QString& domain) {
    // Host names are case-blind: https://API.<domain> is the same endpoint.
    return address.compare(QStringLiteral("https://api.") + domain, Qt::CaseInsensitive) == 0;
}

std::optional<QString> find_tunnel_url(const QRegularExpression& pattern, const QString& domain,
                                       const QString& line) {
    // The pattern must be built from the same domain, or the endpoint would not be recognised.
    auto address = match_tunnel_url(pattern, line);
    if (address && is_api_endpoint(*address, domain)) {
        return std::nullopt;
    }
    return address;
}

}  // namespace pelquin
