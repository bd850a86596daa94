/*
 * Carries out the same spool file operations with Win32 calls on paths made wide by win::Widen.
 * Reads and writes go in chunks of at most 1 MiB because the calls count bytes in a DWORD.
 * AppendFile keeps its own size and seeks there before each write; AppendFile::Truncate and
 * TruncateFile both cut through CutAt. Data is made durable with FlushFileBuffers, and names with
 * MOVEFILE_WRITE_THROUGH. Each failure puts the system's error text in *err and returns false.
 */
#include <windows.h>

#include <algorithm>

#include "platform/spool_files.h"
#include "platform/win_text.h"

namespace platform {
namespace {

std::string LastErrorText() {
  // GetLastError is read at once, so this must follow the failing call directly.
  return win::ErrorText(::GetLastError());
}

// Other handles may read, and segments may be removed while a reader has them open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool WriteAll(HANDLE h, std::string_view data, std::string* err) {
  while (!data.empty()) {
    // 1u << 20 is 1 MiB; it keeps each count well inside a DWORD for inputs of any size.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
    DWORD written = 0;
    // A call that succeeds yet writes nothing is treated as a failure so that the loop cannot spin
    // forever.
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr) || written == 0) {
      *err = LastErrorText();
      return false;
    }
    data.remove_prefix(written);
  }
  return true;
}

bool SeekTo(HANDLE h, uint64_t pos) {
  LARGE_INTEGER li;
  li.QuadPart = static_cast<LONGLONG>(pos);
  // FILE_BEGIN makes pos an absolute offset; the new position itself is not needed.
  return ::SetFilePointerEx(h, li, nullptr, FILE_BEGIN) != 0;
}

bool CutAt(HANDLE h, uint64_t size, std::string* err) {
  // SetEndOfFile cuts at the current file pointer, so the seek to `size` must come first;
  // afterwards the pointer stays at the new end.
  if (!SeekTo(h, size) || !::SetEndOfFile(h)) {
    *err = LastErrorText();
    return false;
  }
  return true;
}

bool IsSeparator(wchar_t c) {
  // Win32 accepts both '\' and '/' as separators in paths.
  return c == L'\\' || c == L'/';
}

}  // namespace

struct AppendFile::Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

AppendFile::AppendFile(std::unique_ptr<Handle> h, uint64_t size) : h_(std::move(h)), size_(size) {}
AppendFile::~AppendFile() = default;

std::unique_ptr<AppendFile> AppendFile::Create(const std::string& path, std::string* err) {
  auto h = std::make_unique<Handle>();
  // CREATE_NEW: a segment's name is never taken over, so no file is ever truncated here.
  h->h = ::CreateFileW(win::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                       CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h->h == INVALID_HANDLE_VALUE) {
    *err = LastErrorText();
    return nullptr;
  }
  // CREATE_NEW gives an empty file, so the count starts at 0.
  return std::unique_ptr<AppendFile>(new AppendFile(std::move(h), 0));
}

bool AppendFile::Append(std::string_view bytes, std::string* err) {
  // Writing always starts at size_, the end as this handle counts it, wherever the file pointer
  // was left.
  if (!SeekTo(h_->h, size_) || !WriteAll(h_->h, bytes, err)) {
    // SeekTo sets no *err of its own, so an empty *err means the failure came from the seek.
    if (err->empty()) *err = LastErrorText();
    LARGE_INTEGER size{};
    // As on POSIX, size_ takes the real file size after a partial write, and the caller cuts back
    // to its earlier size.
    if (::GetFileSizeEx(h_->h, &size)) size_ = static_cast<uint64_t>(size.QuadPart);
    return false;
  }
  size_ += bytes.size();
  return true;
}

bool AppendFile::Flush(std::string* err) {
  if (!::FlushFileBuffers(h_->h)) {
    *err = LastErrorText();
    return false;
  }
  return true;
}

bool AppendFile::Truncate(uint64_t size, std::string* err) {
  if (!CutAt(h_->h, size, err)) return false;
  size_ = size;
  return true;
}

bool ReadFileRange(const std::string& path, uint64_t offset, size_t maxBytes, std::string* out,
                   std::string* err) {
  out->clear();
  HANDLE h = ::CreateFileW(win::Widen(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *err = LastErrorText();
    return false;
  }
  LARGE_INTEGER size{};
  // The handle's pointer is set to offset once; each ReadFile then continues from where the last
  // one ended.
  if (!::GetFileSizeEx(h, &size) || !SeekTo(h, offset)) {
    *err = LastErrorText();
    ::CloseHandle(h);
    return false;
  }
  const uint64_t total = static_cast<uint64_t>(size.QuadPart);
  // Clamped like the POSIX version: total 100, offset 90, maxBytes 50 reads 10; offset at or past
  // the end reads nothing and succeeds.
  maxBytes =
      offset >= total ? 0 : static_cast<size_t>(std::min<uint64_t>(maxBytes, total - offset));
  out->resize(maxBytes);
  size_t got = 0;
  while (got < maxBytes) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(maxBytes - got, 1u << 20));
    DWORD n = 0;
    if (!::ReadFile(h, out->data() + got, chunk, &n, nullptr)) {
      *err = LastErrorText();
      ::CloseHandle(h);
      out->clear();
      return false;
    }
    // Zero bytes read means the file ended sooner than its size said; *out is cut to what arrived.
    if (n == 0) break;
    got += n;
  }
  ::CloseHandle(h);
  out->resize(got);
  return true;
}

bool TruncateFile(const std::string& path, uint64_t size, std::string* err) {
  HANDLE h = ::CreateFileW(win::Widen(path).c_str(), GENERIC_WRITE, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *err = LastErrorText();
    return false;
  }
  bool ok = CutAt(h, size, err);
  // The flush runs only after a successful cut, so *err describes the first failure.
  if (ok && !::FlushFileBuffers(h)) {
    *err = LastErrorText();
    ok = false;
  }
  ::CloseHandle(h);
  return ok;
}

bool ReplaceFileDurably(const std::string& path, std::string_view data, std::string* err) {
  const std::wstring target = win::Widen(path);
  const std::wstring tmp = win::Widen(path + ".tmp");
  // CREATE_ALWAYS overwrites a .tmp left over from an earlier attempt; others may only read it
  // while it is being written.
  HANDLE h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *err = LastErrorText();
    return false;
  }
  bool ok = WriteAll(h, data, err);
  if (ok && !::FlushFileBuffers(h)) {
    *err = LastErrorText();
    ok = false;
  }
  ::CloseHandle(h);
  // Write-through: the rename itself is on the disk when the call returns.
  if (ok && !::MoveFileExW(tmp.c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    *err = LastErrorText();
    ok = false;
  }
  // On failure the temporary file is removed and path keeps its old content.
  if (!ok) ::DeleteFileW(tmp.c_str());
  return ok;
}

bool MakeDirectories(const std::string& path, std::string* err) {
  const std::wstring w = win::Widen(path);
  // Every prefix that ends before a separator, then the whole path; a drive ("C:") or
  // the start of a UNC name fails harmlessly with "already exists" or "access denied".
  for (size_t pos = 1; pos <= w.size(); ++pos) {
    if (pos != w.size() && !IsSeparator(w[pos])) continue;
    const std::wstring part = w.substr(0, pos);
    ::CreateDirectoryW(part.c_str(), nullptr);
  }
  // The result rests only on whether the full path is a folder afterwards: missing gives the
  // system's error, a file gives "not a folder".
  const DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    *err = LastErrorText();
    return false;
  }
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    *err = "not a folder";
    return false;
  }
  return true;
}

bool ListFiles(const std::string& dir, std::vector<std::string>* names, std::string* err) {
  names->clear();
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileW(win::Widen(JoinPath(dir, "*")).c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    // FindFirstFileW on "dir\*" fails with ERROR_FILE_NOT_FOUND when nothing matches, which is
    // reported as an empty list rather than a failure.
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return true;  // an empty folder
    *err = LastErrorText();
    return false;
  }
  do {
    // Folders, "." and ".." among them, are skipped by their attribute; everything else counts as
    // a file.
    if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      names->push_back(win::Narrow(fd.cFileName));
  } while (::FindNextFileW(h, &fd));
  ::FindClose(h);
  return true;
}

bool RemoveFile(const std::string& path, std::string* err) {
  // Only ERROR_FILE_NOT_FOUND counts as already removed; every other error, a missing folder
  // included, fails.
  if (!::DeleteFileW(win::Widen(path).c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    *err = LastErrorText();
    return false;
  }
  return true;
}

bool RenameNoReplace(const std::string& from, const std::string& to, std::string* err) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists; write-through:
  // the new name is on the disk when the call returns.
  if (!::MoveFileExW(win::Widen(from).c_str(), win::Widen(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    *err = LastErrorText();
    return false;
  }
  return true;
}

std::optional<uint64_t> FreeDiskBytes(const std::string& path) {
  ULARGE_INTEGER avail{};
  // The first result is the space available to this caller, which can be less than the volume's
  // total free space.
  if (!::GetDiskFreeSpaceExW(win::Widen(path).c_str(), &avail, nullptr, nullptr)) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(avail.QuadPart);
}

bool IsAbsolutePath(const std::string& path) {
  if (!path.empty() && (path[0] == '\\' || path[0] == '/')) return true;
  // "C:\x" and "C:/x" are absolute; "C:x" is relative to that drive's working folder and returns
  // false.
  return path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  // Joins with '\' unless dir already ends in either separator or is empty.
  if (dir.empty() || dir.back() == '\\' || dir.back() == '/') return dir + name;
  return dir + "\\" + name;
}

}  // namespace platform
