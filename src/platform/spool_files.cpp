// The history spool's file table on this system's files: each entry one of the functions
// of spool_files.h (spool_files_posix.cpp, spool_files_windows.cpp).
#include "platform/spool_files.h"

#include "platform/platform.h"

namespace platform {
namespace {

// Each call is forwarded unchanged to the platform function of the same role, with no state of its
// own, so results and error texts are exactly those of spool_files_posix.cpp or
// spool_files_windows.cpp.
class SystemFiles final : public SpoolFiles {
 public:
  std::unique_ptr<SpoolAppender> Create(const std::string& path, std::string* err) override {
    // Returns an AppendFile as the abstract appender; null with *err set when the file exists or
    // cannot be created.
    return AppendFile::Create(path, err);
  }
  bool ReadRange(const std::string& path, uint64_t offset, size_t maxBytes, std::string* out,
                 std::string* err) override {
    return ReadFileRange(path, offset, maxBytes, out, err);
  }
  bool Truncate(const std::string& path, uint64_t size, std::string* err) override {
    return TruncateFile(path, size, err);
  }
  bool Replace(const std::string& path, std::string_view data, std::string* err) override {
    return ReplaceFileDurably(path, data, err);
  }
  bool RenameNoReplace(const std::string& from, const std::string& to, std::string* err) override {
    return platform::RenameNoReplace(from, to, err);
  }
  bool MakeDirectories(const std::string& path, std::string* err) override {
    return platform::MakeDirectories(path, err);
  }
  bool List(const std::string& dir, std::vector<std::string>* names, std::string* err) override {
    return ListFiles(dir, names, err);
  }
  bool Remove(const std::string& path, std::string* err) override { return RemoveFile(path, err); }
  // The only entry with no error text: failure to check reads as false.
  bool Exists(const std::string& path) override { return FileExists(path); }
};

}  // namespace

SpoolFiles& SystemSpoolFiles() {
  // Constructed once, on the first call; every later call returns the same object.
  static SystemFiles files;
  return files;
}

}  // namespace platform
