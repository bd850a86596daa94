// The Prometheus text format of the fleet-side programs' /metrics pages (vesktx-board,
// vesktx-limits, vesktx-recorder): label escapes and the writer of heads and lines.
#pragma once

#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tools {

// A label value as it stands between the quotes: backslash, double quote and line feed
// escaped; everything else (UTF-8 included) as it is.
std::string EscapeLabel(std::string_view value);

// A listen address as it stands in a URL: an IPv6 address in brackets.
std::string UrlHost(const std::string& host);

// The writer of the text: heads and lines.
namespace prom {

// "# HELP name help" and "# TYPE name type".
void Head(std::string& out, std::string_view name, std::string_view type, std::string_view help);

// "name{labels} value" ("name value" without labels); labels already escaped.
template <class T>
void Line(std::string& out, std::string_view name, std::string_view labels, T value) {
  if (labels.empty()) {
    fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
  } else {
    fmt::format_to(std::back_inserter(out), "{}{{{}}} {}\n", name, labels, value);
  }
}

// A metric of one series without labels: its head and its line.
template <class T>
void Metric(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            T value) {
  Head(out, name, type, help);
  Line(out, name, "", value);
}

}  // namespace prom

}  // namespace tools
