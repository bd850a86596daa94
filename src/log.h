// The service log: every line goes to standard error with the prefix
// "HH:MM:SS.uuuuuu file:line: " (local time of day, base name of the source file,
// line of the logging statement), stamped when it is logged. A line is written whole,
// also when threads log at once. Lines are written by a thread of their own: a reader of
// standard error that stops never stops the thread that logs (see log.cpp for the bound).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace vlog {

// Logs one entry: prefix + msg, plus a line break unless msg already ends with one.
void Write(const char* file, int line, std::string_view msg);

// Writes every line logged so far before it returns; call before the process ends.
void Flush();

// Tests redirect the log; nullptr restores standard error. The sink gets whole lines.
using Sink = std::function<void(std::string_view line)>;
void SetSink(Sink sink);

// Text of one operand as the log shows it: integers in decimal, texts unchanged.
inline std::string OperandText(std::string_view s) {
  return std::string(s);
}
inline std::string OperandText(const std::string& s) {
  return s;
}
inline std::string OperandText(const char* s) {
  return s ? std::string(s) : std::string();
}
inline std::string OperandText(bool b) {
  return b ? "true" : "false";
}
template <class T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)&&(!std::is_same_v<T, char>)std::string
    OperandText(T v) {
  return std::to_string(
      static_cast<std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>>(v));
}
inline std::string OperandText(float v) {
  return fmt::format("{}", v);
}
template <class... T>
std::string OperandText(const std::variant<T...>& v) {
  return std::visit([](const auto& x) { return OperandText(x); }, v);
}

// Operands joined by one blank each, also after an operand that ends in a blank.
template <class... A>
std::string Join(const A&... a) {
  std::string out;
  bool first = true;
  ((out += (first ? "" : " "), out += OperandText(a), first = false), ...);
  return out;
}

std::string JoinList(const std::vector<std::string>& operands);

}  // namespace vlog

// LOG(a, b, c): operands joined by blanks. LOGF("x:{}", v): a formatted message.
#define LOG(...) ::vlog::Write(__FILE__, __LINE__, ::vlog::Join(__VA_ARGS__))
#define LOGF(...) ::vlog::Write(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
