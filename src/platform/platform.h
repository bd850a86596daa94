// Operating-system facilities the rest of the system uses. One implementation file per
// platform (platform_posix.cpp, platform_windows.cpp), chosen by CMake; nothing
// outside src/platform/ includes an operating-system header.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Full path of the running executable; empty when the system cannot tell.
std::string ExecutablePath();

// The computer's host name; empty when it cannot be read.
std::string HostName();

struct LocalTime {
  int year = 0, month = 0, day = 0;  // month 1..12, day 1..31
  int hour = 0, minute = 0, second = 0;
  int microsecond = 0;
};
LocalTime ToLocalTime(std::chrono::system_clock::time_point tp);

// Writes the bytes to standard error / standard output in one go (no interleaving
// with other writers of whole lines).
void WriteStderr(std::string_view text);
void WriteStdout(std::string_view text);

// SIGINT and SIGTERM end the process at once, also when the parent started it with them
// ignored or blocked (a background job of a script). Call before any thread starts, so
// that every thread inherits it.
// On Windows: Ctrl+C, Ctrl+Break and closing the console window do the same.
void DefaultStopSignals();

// Prepares the console the service runs in: on Windows, when standard input is a console,
// QuickEdit mode is switched off (a click into the window would otherwise freeze every
// write to it until a key is pressed); the console's other modes stay. Nothing elsewhere.
void PrepareConsole();

// Memory blocks of at least `bytes` are taken from the system and given back to it
// directly, never kept in the allocator's heaps: a long-running server whose answers are
// large (and built on many threads) stays near its working set. On glibc this fixes the
// mmap threshold, which otherwise rises with every large block freed; nothing on Windows.
void ReturnLargeBlocksToSystem(size_t bytes);

// The characters that separate the elements of a file path: "/" on POSIX, backslash and "/"
// on Windows.
std::string_view PathSeparators();

bool FileExists(const std::string& path);

// Who besides its owner may read a file (POSIX permission bits), and whether the system's
// administrator (root) owns it. Nothing when the file cannot be looked at, and always
// nothing on Windows, whose access lists say more than three bits.
struct FileReaders {
  bool group = false;
  bool others = false;
  bool ownedByRoot = false;
};
std::optional<FileReaders> ReadersOf(const std::string& path);

// Reads a whole file; on failure returns false and the system's error text in *err.
bool ReadWholeFile(const std::string& path, std::string* data, std::string* err);

// Creates or truncates the file with permission bits 0666 (less the umask) and writes
// the bytes; on failure returns false and the system's error text in *err.
bool WriteWholeFile(const std::string& path, std::string_view data, std::string* err);

// A new folder that only this user may enter (mode 0700), named `prefix` and six random
// characters, in the folder for temporary files ($TMPDIR, else /tmp); its path, or empty
// with the system's error text in *err. Nothing on Windows (empty, with a reason).
std::string MakePrivateFolder(std::string_view prefix, std::string* err);

}  // namespace platform
