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

// A segment open for appending, on the real disk (AppendFile) or on a test's file layer.
class SpoolAppender {
 public:
  virtual ~SpoolAppender() = default;
  // Writes all bytes at the end. On failure part of them may have been written: the
  // caller cuts the file back with Truncate.
  virtual bool Append(std::string_view bytes, std::string* err) = 0;
  // Makes what was written durable: on the disk, not only in the system's cache
  // (fdatasync, FlushFileBuffers).
  virtual bool Flush(std::string* err) = 0;
  // Cuts the file to `size` bytes (and appends continue there).
  virtual bool Truncate(uint64_t size, std::string* err) = 0;
  // The file's size as this handle knows it: what was appended so far.
  virtual uint64_t Size() const = 0;
};

// A file open for appending: the spool's current segment.
class AppendFile final : public SpoolAppender {
 public:
  // Creates a new, empty file and flushes its folder; fails when a file of that name
  // exists already (never opens nor truncates one). Null on failure.
  static std::unique_ptr<AppendFile> Create(const std::string& path, std::string* err);
  ~AppendFile() override;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  bool Append(std::string_view bytes, std::string* err) override;
  bool Flush(std::string* err) override;
  bool Truncate(uint64_t size, std::string* err) override;
  uint64_t Size() const override { return size_; }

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

// Renames a file, never over an existing one (fails when `to` exists), and flushes the
// folder so that the new name lasts.
bool RenameNoReplace(const std::string& from, const std::string& to, std::string* err);

// Bytes free for this process on the file system that holds path; none when unknown.
std::optional<uint64_t> FreeDiskBytes(const std::string& path);

// A path that does not depend on the working folder: "/..." on POSIX; "C:\...", "\\server\..."
// or "\..." on Windows.
bool IsAbsolutePath(const std::string& path);

// "/" on POSIX, "\" on Windows: joins a folder and a file name.
std::string JoinPath(const std::string& dir, const std::string& name);

// The file operations of the history spool as one table: the spool runs on this
// system's files (SystemSpoolFiles) or on a test's layer that records every operation.
class SpoolFiles {
 public:
  virtual ~SpoolFiles() = default;
  virtual std::unique_ptr<SpoolAppender> Create(const std::string& path, std::string* err) = 0;
  virtual bool ReadRange(const std::string& path, uint64_t offset, size_t maxBytes,
                         std::string* out, std::string* err) = 0;
  virtual bool Truncate(const std::string& path, uint64_t size, std::string* err) = 0;
  virtual bool Replace(const std::string& path, std::string_view data, std::string* err) = 0;
  virtual bool RenameNoReplace(const std::string& from, const std::string& to,
                               std::string* err) = 0;
  virtual bool MakeDirectories(const std::string& path, std::string* err) = 0;
  virtual bool List(const std::string& dir, std::vector<std::string>* names, std::string* err) = 0;
  virtual bool Remove(const std::string& path, std::string* err) = 0;
  virtual bool Exists(const std::string& path) = 0;
};

// The functions above, on this system's files.
SpoolFiles& SystemSpoolFiles();

}  // namespace platform
