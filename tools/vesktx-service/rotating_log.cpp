#include "rotating_log.h"

#include <system_error>

namespace vsvc {

RotatingLog::RotatingLog(std::filesystem::path file, LogLimits limits)
    : file_(std::move(file)), limits_(limits) {
  if (limits_.files < 1) limits_.files = 1;
  if (limits_.size < 1) limits_.size = 1;
}

RotatingLog::~RotatingLog() {
  Close();
}

bool RotatingLog::Open(std::string* err) {
  std::lock_guard lock(mu_);
  std::error_code ec;
  if (file_.has_parent_path()) std::filesystem::create_directories(file_.parent_path(), ec);
  out_.open(file_, std::ios::binary | std::ios::app);
  if (!out_) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on a literal
    // joined in front of a temporary string.
    *err = "cannot open ";
    *err += file_.string();
    if (ec) {
      *err += ": ";
      *err += ec.message();
    }
    return false;
  }
  const auto size = std::filesystem::file_size(file_, ec);
  size_ = ec ? 0 : size;
  return true;
}

void RotatingLog::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  const auto last_end = bytes.rfind('\n');
  if (last_end == std::string_view::npos) {
    partial_.append(bytes);
    // A line without end that outgrows a whole file is written as it is.
    if (partial_.size() >= limits_.size) {
      partial_ += '\n';
      WriteWholeLines(partial_);
      partial_.clear();
    }
    return;
  }
  if (!partial_.empty()) {
    partial_.append(bytes.substr(0, last_end + 1));
    WriteWholeLines(partial_);
    partial_.clear();
  } else {
    WriteWholeLines(bytes.substr(0, last_end + 1));
  }
  partial_.assign(bytes.substr(last_end + 1));
}

void RotatingLog::WriteLine(std::string_view line) {
  std::lock_guard lock(mu_);
  std::string text;
  if (!partial_.empty()) {  // the child's unfinished line first, on a line of its own
    text = partial_ + "\n";
    partial_.clear();
  }
  text.append(line);
  text += '\n';
  WriteWholeLines(text);
}

void RotatingLog::Close() {
  std::lock_guard lock(mu_);
  if (!partial_.empty()) {
    partial_ += '\n';
    WriteWholeLines(partial_);
    partial_.clear();
  }
  if (out_.is_open()) out_.close();
}

void RotatingLog::WriteWholeLines(std::string_view lines) {
  // Line by line, so that a file ends at a line's end and stays within its size.
  while (!lines.empty()) {
    auto end = lines.find('\n');
    end = end == std::string_view::npos ? lines.size() : end + 1;
    std::size_t take = end;
    // Further lines that fit into the current file go with it in one write.
    while (take < lines.size() && size_ + take < limits_.size) {
      auto next = lines.find('\n', take);
      next = next == std::string_view::npos ? lines.size() : next + 1;
      if (size_ + next > limits_.size) break;
      take = next;
    }
    RotateIfFull(take);
    if (!out_.is_open()) return;
    out_.write(lines.data(), static_cast<std::streamsize>(take));
    out_.flush();
    size_ += take;
    lines.remove_prefix(take);
  }
}

void RotatingLog::RotateIfFull(std::uint64_t next) {
  if (size_ > 0 && size_ + next > limits_.size) Rotate();
}

std::filesystem::path RotatingLog::Numbered(int n) const {
  auto p = file_;
  p += ".";
  p += std::to_string(n);
  return p;
}

void RotatingLog::Rotate() {
  out_.close();
  std::error_code ec;
  if (limits_.files > 1) {
    std::filesystem::remove(Numbered(limits_.files - 1), ec);
    for (int n = limits_.files - 2; n >= 1; --n) {
      std::filesystem::rename(Numbered(n), Numbered(n + 1), ec);
    }
    std::filesystem::rename(file_, Numbered(1), ec);
  }
  // When the file could not be moved away (one file only, or a reader holds it open
  // without sharing), start it afresh: the log stays bounded either way.
  const bool moved = limits_.files > 1 && !ec;
  out_.open(file_, std::ios::binary | (moved ? std::ios::app : std::ios::trunc));
  size_ = 0;
}

}  // namespace vsvc
