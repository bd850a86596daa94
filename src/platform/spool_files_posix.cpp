/*
 * Carries out the spool's file operations with POSIX calls. An appending segment keeps one
 * descriptor and its own byte count; every other operation opens the path, acts and closes it
 * again. Data is made durable with fdatasync, and a new, renamed or replaced name through
 * FlushDirectoryOf, which fsyncs the folder. WriteAllAt serves both Append and ReplaceFileDurably,
 * looping until every byte is written. Each failure leaves the errno text in *err and returns
 * false, and nothing is undone for the caller except a temporary file.
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/spool_files.h"

namespace platform {
namespace {

// Reads errno at the moment of the call, so it must come right after the failing call, before
// anything that could change errno.
std::string ErrnoText() {
  return std::strerror(errno);
}

// write may take fewer bytes than asked, so the loop advances past what was taken and writes
// again; an interrupted call (EINTR) is retried, and any other error stops with its text.
bool WriteAllAt(int fd, std::string_view data, std::string* err) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = ErrnoText();
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A file's new name, or its removal, lasts only once its folder is flushed too.
bool FlushDirectoryOf(const std::string& path) {
  // The folder is everything up to and including the last '/': "spool/seg1" gives "spool/",
  // "/seg1" gives "/", and a bare "seg1" the working folder ".".
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

struct AppendFile::Handle {
  int fd = -1;
  ~Handle() {
    if (fd >= 0) ::close(fd);
  }
};

AppendFile::AppendFile(std::unique_ptr<Handle> h, uint64_t size) : h_(std::move(h)), size_(size) {}
AppendFile::~AppendFile() = default;

std::unique_ptr<AppendFile> AppendFile::Create(const std::string& path, std::string* err) {
  auto h = std::make_unique<Handle>();
  // O_EXCL: a segment's name is never taken over, so no file is ever truncated here.
  h->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (h->fd < 0) {
    *err = ErrnoText();
    return nullptr;
  }
  // A new file's name lasts only once the folder is flushed.
  FlushDirectoryOf(path);
  // A new file starts empty, so the count starts at 0 and the descriptor's offset is at the end.
  return std::unique_ptr<AppendFile>(new AppendFile(std::move(h), 0));
}

bool AppendFile::Append(std::string_view bytes, std::string* err) {
  if (!WriteAllAt(h_->fd, bytes, err)) {
    // What reached the file is unknown: the caller truncates to the size before.
    const off_t end = ::lseek(h_->fd, 0, SEEK_END);
    if (end >= 0) size_ = static_cast<uint64_t>(end);
    return false;
  }
  size_ += bytes.size();
  return true;
}

bool AppendFile::Flush(std::string* err) {
  if (::fdatasync(h_->fd) != 0) {
    *err = ErrnoText();
    return false;
  }
  return true;
}

bool AppendFile::Truncate(uint64_t size, std::string* err) {
  // The descriptor is not opened with O_APPEND, so after cutting, the offset is moved to `size`
  // too; otherwise the next write would land past the end and leave a hole.
  if (::ftruncate(h_->fd, static_cast<off_t>(size)) != 0 ||
      ::lseek(h_->fd, static_cast<off_t>(size), SEEK_SET) < 0) {
    *err = ErrnoText();
    return false;
  }
  size_ = size;
  return true;
}

bool ReadFileRange(const std::string& path, uint64_t offset, size_t maxBytes, std::string* out,
                   std::string* err) {
  out->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = ErrnoText();
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *err = ErrnoText();
    ::close(fd);
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Clamps the length to what the file holds: size 100, offset 90, maxBytes 50 reads 10; offset
  // 100 or more reads nothing and still returns true with *out empty.
  maxBytes = offset >= size ? 0 : static_cast<size_t>(std::min<uint64_t>(maxBytes, size - offset));
  out->resize(maxBytes);
  size_t got = 0;
  while (got < maxBytes) {
    // pread reads at an explicit offset and never moves a shared position; a short read just loops
    // for the rest.
    const ssize_t n =
        ::pread(fd, out->data() + got, maxBytes - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = ErrnoText();
      ::close(fd);
      out->clear();
      return false;
    }
    // The file shrank after fstat; what was read so far is kept and *out is cut to it.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out->resize(got);
  return true;
}

bool TruncateFile(const std::string& path, uint64_t size, std::string* err) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = ErrnoText();
    return false;
  }
  // The data is flushed only if the cut succeeded; either failure reports the errno of the call
  // that failed.
  bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0 && ::fdatasync(fd) == 0;
  if (!ok) *err = ErrnoText();
  ::close(fd);
  return ok;
}

bool ReplaceFileDurably(const std::string& path, std::string_view data, std::string* err) {
  const std::string tmp = path + ".tmp";
  // O_TRUNC empties a .tmp left over from an earlier attempt, so it never mixes old bytes with new
  // ones.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) {
    *err = ErrnoText();
    return false;
  }
  bool ok = WriteAllAt(fd, data, err);
  if (ok && ::fdatasync(fd) != 0) {
    *err = ErrnoText();
    ok = false;
  }
  ::close(fd);
  // rename replaces path in one step, so readers see either the old file or the new one whole; it
  // runs only after the data is flushed, otherwise a crash could leave the new name on unwritten
  // content.
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    *err = ErrnoText();
    ok = false;
  }
  // On any failure the temporary file is removed and path keeps its old content.
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  FlushDirectoryOf(path);
  return true;
}

bool MakeDirectories(const std::string& path, std::string* err) {
  // Makes every prefix that ends before a '/', then the whole path: "/var/spool/x" makes "/var",
  // "/var/spool", "/var/spool/x". Starting at 1 skips the root; EEXIST counts as success.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0750) != 0 && errno != EEXIST) {
      *err = ErrnoText();
      return false;
    }
  }
  struct stat st {};
  // The final stat decides: a plain file already at that path gives "not a folder".
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *err = "not a folder";
    return false;
  }
  return true;
}

bool ListFiles(const std::string& dir, std::vector<std::string>* names, std::string* err) {
  names->clear();
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    *err = ErrnoText();
    return false;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // stat follows symbolic links, so a link to a plain file is listed; entries whose stat fails
    // are left out.
    if (::stat(JoinPath(dir, name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      names->push_back(name);
    }
  }
  ::closedir(d);
  return true;
}

bool RemoveFile(const std::string& path, std::string* err) {
  // A file that is already gone (ENOENT) counts as removed, so removing twice succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    *err = ErrnoText();
    return false;
  }
  return true;
}

bool RenameNoReplace(const std::string& from, const std::string& to, std::string* err) {
  // renameat2 with RENAME_NOREPLACE needs a file system that supports it; link and unlink
  // give the same "never over an existing file" on every POSIX file system with links.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    // EINVAL or ENOSYS mean only that the file system or kernel lacks the call; any other error,
    // EEXIST among them, is a real failure.
    if (errno != EINVAL && errno != ENOSYS) {
      *err = ErrnoText();
      return false;
    }
    // link fails with EEXIST when `to` exists, which keeps the no-replace rule; unlink then drops
    // the old name.
    if (::link(from.c_str(), to.c_str()) != 0 || ::unlink(from.c_str()) != 0) {
      *err = ErrnoText();
      return false;
    }
  }
  FlushDirectoryOf(to);
  return true;
}

std::optional<uint64_t> FreeDiskBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts blocks free to unprivileged processes, f_frsize their size in bytes.
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

bool IsAbsolutePath(const std::string& path) {
  return !path.empty() && path[0] == '/';
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  // "spool" and "a" give "spool/a"; "spool/" gives the same without a second slash; an empty dir
  // gives "a".
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace platform
