#pragma once

#include <QRegularExpression>
#include <QString>

#include <optional>

namespace pelquin {

// https://, one label of ASCII letters, digits and hyphens, a full stop and the domain. The label
// must not run on into more host characters ("...trycloudflare.community" is another host).
QRegularExpression tunnel_url_pattern(const QString& domain);

// The leftmost match in a line: scheme and host only, case-sensitive.
std::optional<QString> match_tunnel_url(const QRegularExpression& pattern, const QString& line);

// Whether an address is the quick-tunnel service's API endpoint, https://api.<domain>.
bool is_api_endpoint(const QString& address, const QString& domain);

// The tunnel address a line announces: its leftmost match unless that is the API endpoint.
std::optional<QString> find_tunnel_url(const QRegularExpression& pattern, const QString& domain,
                                       const QString& line);

}  // namespace pelquin
