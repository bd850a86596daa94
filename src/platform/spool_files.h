// File operations of the station's history spool: a file appended to and flushed to the
// disk, reads of a byte range, a file replaced durably, directory listing, removal and
// free space. Paths are UTF-8 on every platform. Every failure comes back as false with
// the system's error text; nothing throws.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A file open for appending: the spool's current segment.
class AppendFile {
 public:
  // Opens the file, creating it when missing; appends go to its end. Null on failure.
  static std::unique_ptr<AppendFile> Open(const std::string& path, std::string* err);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Writes all bytes at the end. On failure part of them may have been written: the
  // caller cuts the file back with Truncate.
  bool Append(std::string_view bytes, std::string* err);
  // Makes what was written durable: on the disk, not only in the system's cache
  // (fdatasync, FlushFileBuffers).
  bool Flush(std::string* err);
  // Cuts the file to `size` bytes (and appends continue there).
  bool Truncate(uint64_t size, std::string* err);
  // The file's size as this handle knows it: what was appended so far.
  uint64_t Size() const { return size_; }

 private:
  struct Handle;
  AppendFile(std::unique_ptr<Handle> h, uint64_t size);
  std::unique_ptr<Handle> h_;
  uint64_t size_ = 0;
};

// Up to maxBytes from offset on (fewer at the end of the file, none past it) into *out.
bool ReadFileRange(const std::string& path, uint64_t offset, size_t maxBytes, std::string* out,
                   std::string* err);

// Cuts a closed file to `size` bytes and flushes it.
bool TruncateFile(const std::string& path, uint64_t size, std::string* err);

// Replaces the file's content so that a crash at any moment leaves either the old or the
// new content whole: written to path + ".tmp", flushed, renamed over path, and the
// folder flushed where the system allows it.
bool ReplaceFileDurably(const std::string& path, std::string_view data, std::string* err);

// Creates the folder (and missing parents); true when it exists afterwards.
bool MakeDirectories(const std::string& path, std::string* err);

// The names (not paths) of the plain files in the folder, in no particular order.
bool ListFiles(const std::string& dir, std::vector<std::string>* names, std::string* err);

bool RemoveFile(const std::string& path, std::string* err);

// Bytes free for this process on the file system that holds path; none when unknown.
std::optional<uint64_t> FreeDiskBytes(const std::string& path);

// A path that does not depend on the working folder: "/..." on POSIX; "C:\...", "\\server\..."
// or "\..." on Windows.
bool IsAbsolutePath(const std::string& path);

// "/" on POSIX, "\" on Windows: joins a folder and a file name.
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace platform
