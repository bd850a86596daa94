// The service log: every line goes to standard error with the prefix
// "HH:MM:SS.uuuuuu file:line: " (local time of day, base name of the source file,
// line of the logging statement), stamped when it is logged. A line is written whole,
// also when threads log at once. Lines are written by a thread of their own: a reader of
// standard error that stops never stops the thread that logs (see log.cpp for the bound).
// A message of up to kInlineMessage bytes is put together on the logging thread's stack
// and copied into the log's buffer, which is set aside once: such a line allocates no
// memory. A longer message borrows heap memory on the logging thread for the time of the
// call; beyond kMaxMessage bytes it is cut (see Cut), so that no line can fill the buffer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace vlog {

// Bytes of message a line keeps (prefix and line break apart): a longer message is cut to
// at most this many, with the cut mark after them.
inline constexpr size_t kMaxMessage = 64 * 1024;

// Logs one entry: prefix + msg, plus a line break unless msg already ends with one. A msg
// longer than kMaxMessage is cut, as Cut{msg, kMaxMessage} shows it, and ends the line.
void Write(const char* file, int line, std::string_view msg);

// How long Flush waits at most for the lines to be written.
inline constexpr std::chrono::milliseconds kFlushLimit{2000};

// Waits until every line logged so far is written, or until `limit` has passed: a standard
// error that nobody reads must not hold up the end of the process. Call before the
// process ends. True when everything was written.
bool Flush(std::chrono::milliseconds limit = kFlushLimit);

// Tests redirect the log; nullptr restores standard error. The sink gets whole lines.
using Sink = std::function<void(std::string_view line)>;
void SetSink(Sink sink);

// Tests send what the writer thread writes elsewhere (batches of whole lines); nullptr
// restores standard error. Unlike a sink, the lines still pass the log's buffer.
using Output = void (*)(std::string_view batch);
void SetOutput(Output output);

// A text shown up to `limit` bytes: a longer one is cut at the last UTF-8 character
// boundary within the limit and followed by "... [cut: <n> bytes in all]", n being the
// length of the whole text. A text within the limit is shown unchanged.
struct Cut {
  std::string_view text;
  size_t limit;
};

// The part of a Cut that is shown; all of the text when it is within the limit.
std::string_view CutKept(const Cut& c);

// "... [cut: <n> bytes in all]" for a text of n bytes, in a buffer of its own.
class CutMark {
 public:
  explicit CutMark(size_t wholeLength);
  std::string_view View() const { return {text_, size_}; }

 private:
  char text_[48];
  size_t size_;
};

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
inline std::string OperandText(const Cut& c) {
  std::string out(CutKept(c));
  if (out.size() < c.text.size()) out += CutMark(c.text.size()).View();
  return out;
}
template <class... T>
std::string OperandText(const std::variant<T...>& v) {
  return std::visit([](const auto& x) { return OperandText(x); }, v);
}

// Bytes of message text a line may have without allocating (prefix and line break apart).
inline constexpr size_t kInlineMessage = 1024;

// A message being put together: on the stack up to kInlineMessage bytes, on the heap beyond.
using MessageBuffer = fmt::basic_memory_buffer<char, kInlineMessage>;

// Appends one operand as the log shows it (the same text as OperandText).
inline void AppendOperand(MessageBuffer& out, std::string_view s) {
  out.append(s.data(), s.data() + s.size());
}
inline void AppendOperand(MessageBuffer& out, const std::string& s) {
  AppendOperand(out, std::string_view(s));
}
inline void AppendOperand(MessageBuffer& out, const char* s) {
  if (s) AppendOperand(out, std::string_view(s));
}
inline void AppendOperand(MessageBuffer& out, bool b) {
  AppendOperand(out, std::string_view(b ? "true" : "false"));
}
template <class T>
requires std::is_integral_v<T> &&
    (!std::is_same_v<T, bool>)&&(!std::is_same_v<T, char>)void AppendOperand(MessageBuffer& out,
                                                                             T v) {
  fmt::format_to(
      std::back_inserter(out), "{}",
      static_cast<std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>>(v));
}
inline void AppendOperand(MessageBuffer& out, float v) {
  fmt::format_to(std::back_inserter(out), "{}", v);
}
inline void AppendOperand(MessageBuffer& out, const Cut& c) {
  const std::string_view kept = CutKept(c);
  AppendOperand(out, kept);
  if (kept.size() < c.text.size()) AppendOperand(out, CutMark(c.text.size()).View());
}
template <class... T>
void AppendOperand(MessageBuffer& out, const std::variant<T...>& v) {
  std::visit([&](const auto& x) { AppendOperand(out, x); }, v);
}

// Operands joined by one blank each, also after an operand that ends in a blank.
template <class... A>
void AppendOperands(MessageBuffer& out, const A&... a) {
  size_t written = 0;
  auto one = [&](const auto& x) {
    if (written++) out.push_back(' ');
    AppendOperand(out, x);
  };
  (one(a), ...);
}
template <class... A>
std::string Join(const A&... a) {
  MessageBuffer out;
  AppendOperands(out, a...);
  return fmt::to_string(out);
}

std::string JoinList(const std::vector<std::string>& operands);

// The two ways a statement logs, put together where they are called (see the macros).
template <class... A>
void WriteOperands(const char* file, int line, const A&... a) {
  MessageBuffer msg;
  AppendOperands(msg, a...);
  Write(file, line, std::string_view(msg.data(), msg.size()));
}
template <class... A>
void WriteFormatted(const char* file, int line, fmt::format_string<A...> format, A&&... a) {
  MessageBuffer msg;
  fmt::format_to(std::back_inserter(msg), format, std::forward<A>(a)...);
  Write(file, line, std::string_view(msg.data(), msg.size()));
}

}  // namespace vlog

// LOG(a, b, c): operands joined by blanks. LOGF("x:{}", v): a formatted message.
#define LOG(...) ::vlog::WriteOperands(__FILE__, __LINE__, __VA_ARGS__)
#define LOGF(...) ::vlog::WriteFormatted(__FILE__, __LINE__, __VA_ARGS__)
