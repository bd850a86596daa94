// Pieces of the Prometheus text format shared by the Linux tools' /metrics pages
// (vesktx-board, vesktx-limits, vesktx-recorder).
#pragma once

#include <string>
#include <string_view>

namespace tools {

// A label value as it stands between the quotes: backslash, double quote and line feed
// escaped; everything else (UTF-8 included) as it is.
std::string EscapeLabel(std::string_view value);

// A listen address as it stands in a URL: an IPv6 address in brackets.
std::string UrlHost(const std::string& host);

}  // namespace tools
