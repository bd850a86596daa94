// vesktx-service: the Windows side. Registers, controls and, in service mode ("run"),
// supervises one station executable: a child without console, its output in a rotated
// log, restarts after unexpected exits, no restart after a refusal at start-up. For the
// MSI package it also makes and removes a whole station (add-station, remove-station).
// UTF-16 at the system calls (platform/win_text), UTF-8 everywhere else.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win_text.h"
#include "rotating_log.h"
#include "supervise.h"

namespace {

using vsvc::Command;
using vsvc::Invocation;

// Exit codes of every command: 1 for any refused or failed action (Fail returns it), 2 for a
// command line that does not parse, and 3 only from status when the service is stopped, so a
// script can tell "not running" from a failure.
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotRunning = 3;

// --- text ------------------------------------------------------------------------

std::wstring Wide(std::string_view s) {
  // Wide and Utf8 convert between the UTF-8 strings used throughout this program and the UTF-16
  // that the W system calls take.
  return platform::win::Widen(s);
}
std::string Utf8(std::wstring_view w) {
  return platform::win::Narrow(w);
}

// "error N: text", or "error N" when the system has no text for the code.
std::string ErrorText(DWORD code) {
  // The bare form is built first so it can be compared: when the platform text comes back equal to
  // it (no system message for the code), no suffix is added, so a line never reads "error N: error
  // N".
  const std::string bare = "error " + std::to_string(code);
  const std::string text = platform::win::ErrorText(code);
  return text == bare ? bare : bare + ": " + text;
}

// fwrite passes the UTF-8 bytes through as they are; the flush makes each message appear before
// anything written afterwards, such as a Fail line on stderr.
void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Returns kExitRefused so callers can write "return Fail(...)"; where the result is ignored
// (OpenStation, PutBack, Supervise's callers) the call only reports.
int Fail(const std::string& text) {
  std::string line = "vesktx-service: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return kExitRefused;
}

// Local time as "YYYY-MM-DD HH:MM:SS", 19 characters that fit the 32-byte buffer; it prefixes
// every line the supervisor writes to the log.
std::string Now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_s(&tm, &t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Eight upper-case hex digits after "0x", e.g. 255 gives "0x000000FF"; the 16-byte buffer holds
// those ten characters and the terminating NUL.
std::string HexStatus(DWORD status) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(status));
  return buf;
}

// --- files -------------------------------------------------------------------------

bool IsFile(const std::wstring& path) {
  // A missing path gives INVALID_FILE_ATTRIBUTES, so only an existing non-directory counts.
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// Two calls: the first, with size 0, returns the length needed including the terminating NUL; the
// second returns the length without it, and the resize drops that NUL. When the first call fails
// the path is returned as given.
std::wstring FullPath(const std::wstring& path) {
  const DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  const DWORD m = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  full.resize(m);
  return full;
}

// GetModuleFileNameW fills the whole buffer when the path is cut short, so only n below the buffer
// size means the full path fit; otherwise the buffer doubles (MAX_PATH, twice that, four times...)
// and the call is repeated.
std::wstring OwnPath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Accepts either separator; "C:\st\vesktx-a.exe" gives "C:\st", a bare name with no separator
// gives ".".
std::wstring DirOf(const std::wstring& path) {
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

// --- service manager -----------------------------------------------------------------

struct ScHandle {
  // Owns one service manager or service handle and closes it on destruction; copying is deleted so
  // each handle is closed once. A failed open stores null and tests false.
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE handle) : h(handle) {}
  ~ScHandle() {
    if (h) CloseServiceHandle(h);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  explicit operator bool() const { return h != nullptr; }
};

const char* StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "stopped";
    case SERVICE_START_PENDING:
      return "starting";
    case SERVICE_STOP_PENDING:
      return "stopping";
    case SERVICE_RUNNING:
      return "running";
    case SERVICE_CONTINUE_PENDING:
      return "continuing";
    case SERVICE_PAUSE_PENDING:
      return "pausing";
    case SERVICE_PAUSED:
      return "paused";
    default:
      return "unknown";
  }
}

// SC_STATUS_PROCESS_INFO fills SERVICE_STATUS_PROCESS, which also carries the process id and the
// service-specific exit code used by Status and ExitText; on false the contents of *st are not to
// be relied on.
bool QueryStatus(SC_HANDLE svc, SERVICE_STATUS_PROCESS* st) {
  DWORD needed = 0;
  return QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(st), sizeof *st,
                              &needed) != 0;
}

// Waits up to timeout_ms for the service to leave the pending state `pending`.
SERVICE_STATUS_PROCESS WaitWhile(SC_HANDLE svc, DWORD pending, DWORD timeout_ms) {
  // Polls every 200 ms, so a 20000 ms timeout allows about 100 polls. A failed query also ends the
  // loop; st then keeps the last values read, and its zero-initialised state maps to "unknown" in
  // StateName.
  SERVICE_STATUS_PROCESS st{};
  const ULONGLONG until = GetTickCount64() + timeout_ms;
  while (QueryStatus(svc, &st) && st.dwCurrentState == pending && GetTickCount64() < until) {
    Sleep(200);
  }
  return st;
}

std::string ExitText(const SERVICE_STATUS_PROCESS& st) {
  // ServiceMain reports a station refusal as ERROR_SERVICE_SPECIFIC_ERROR with the station's own
  // status in dwServiceSpecificExitCode, which is why that field is read and named through
  // RefusalReason here.
  if (st.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
    return "station exit status " + std::to_string(st.dwServiceSpecificExitCode) + " (" +
           vsvc::RefusalReason(st.dwServiceSpecificExitCode) + ")";
  }
  if (st.dwWin32ExitCode == 0) return "no error";
  return ErrorText(st.dwWin32ExitCode);
}

// The service's description and Windows' recovery when vesktx-service itself dies: restart
// after 5 s, 30 s, 60 s; the count starts afresh after a day without failure. Returns the
// system error, 0 when both are set.
DWORD DescribeAndSetRecovery(SC_HANDLE svc, const std::string& code, const std::wstring& dir) {
  // The log folder named here, <dir>\logs, is the one ServiceMain writes to.
  std::wstring description = Wide("Polls the unit controller of station " + code +
                                  " and publishes its values; log in " + Utf8(dir) + "\\logs");
  SERVICE_DESCRIPTIONW desc{description.data()};
  SC_ACTION actions[3] = {
      {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 30000}, {SC_ACTION_RESTART, 60000}};
  SERVICE_FAILURE_ACTIONSW failure{};
  // The reset period is in seconds: 24 * 60 * 60 = 86400, one day.
  failure.dwResetPeriod = 24 * 60 * 60;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &desc) ||
      !ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    return GetLastError();
  }
  return 0;
}

// Checks the program, its .ini, the station code in its file name and that no service of that name
// exists, in that order and before anything is created, so every refusal up to CreateServiceW
// leaves the system unchanged.
int Install(const Invocation& inv) {
  const std::wstring exe = FullPath(Wide(inv.target));
  const std::string exe8 = Utf8(exe);
  if (!IsFile(exe)) return Fail("no station executable " + exe8 + "; nothing changed");
  if (!IsFile(exe + L".ini")) {
    return Fail("no configuration " + exe8 + ".ini (write a template with \"" + exe8 + " -temp " +
                exe8 + ".ini\" and edit it); nothing changed");
  }
  const auto code = vsvc::StationCodeOfPath(exe8);
  if (!code) {
    return Fail("the file name of " + exe8 +
                " holds no station code (name it vesktx-<code>.exe); nothing changed");
  }
  const std::wstring name = Wide(vsvc::ServiceName(*code));
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!scm) return Fail("cannot open the service manager: " + ErrorText(GetLastError()));
  // Opening with query rights only serves as an existence test: success means a service of that
  // name is already there.
  if (ScHandle existing(OpenServiceW(scm.h, name.c_str(), SERVICE_QUERY_STATUS)); existing) {
    return Fail("service " + vsvc::ServiceName(*code) +
                " exists already (uninstall it first); nothing changed");
  }
  // Only "does not exist" lets the installation go on; any other error, such as a denied access,
  // leaves the question open, so it refuses.
  if (const DWORD err = GetLastError(); err != ERROR_SERVICE_DOES_NOT_EXIST) {
    return Fail("cannot tell whether service " + vsvc::ServiceName(*code) +
                " exists: " + ErrorText(err) + "; nothing changed");
  }
  // The service runs this program itself (OwnPath) in service mode for the station, with the log
  // limits from the command line, as vsvc::ServiceCommandLine puts them together.
  const std::wstring command = Wide(vsvc::ServiceCommandLine(Utf8(OwnPath()), exe8, inv.limits));
  const std::wstring display = Wide(vsvc::DisplayName(*code));
  // No account name is given, so the service runs as LocalSystem; own process, automatic start.
  ScHandle svc(CreateServiceW(scm.h, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                              command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!svc) {
    const DWORD err = GetLastError();
    // Another process may create the service between the existence check and this call; both
    // duplicate errors are reported as "exists already".
    return Fail(err == ERROR_SERVICE_EXISTS || err == ERROR_DUPLICATE_SERVICE_NAME
                    ? "service " + vsvc::ServiceName(*code) + " exists already; nothing changed"
                    : "cannot create the service: " + ErrorText(err));
  }

  // Description and recovery must both be set; otherwise the service just created is deleted
  // again, so an installation is complete or not there.
  if (const DWORD err = DescribeAndSetRecovery(svc.h, *code, DirOf(exe))) {
    DeleteService(svc.h);
    return Fail("cannot set the recovery actions: " + ErrorText(err) + "; service removed again");
  }
  Print("installed service " + vsvc::ServiceName(*code) + " (" + vsvc::DisplayName(*code) +
        "), automatic start\n  command: " + Utf8(command) + "\n  log: " + Utf8(DirOf(exe)) +
        "\\logs\\" + vsvc::ServiceName(*code) + ".log\n" +
        "start it now with: vesktx-service start " + *code + "\n");
  return 0;
}

// Opens the service of a station for the given access; prints why not.
std::unique_ptr<ScHandle> OpenStation(const Invocation& inv, DWORD access, std::string* name,
                                      ScHandle* scm) {
  // Accepts a program path, a base name or the bare code. Fills *name, then returns an open
  // handle, or null after printing why through Fail. The caller opens the service manager and
  // passes it in so that it stays open as long as the returned handle.
  const auto code = vsvc::StationCodeOfArgument(inv.target);
  if (!code) {
    Fail("\"" + inv.target +
         "\" names no station (give vesktx-<code>.exe, vesktx-<code> or the code)");
    return nullptr;
  }
  *name = vsvc::ServiceName(*code);
  if (!*scm) {
    Fail("cannot open the service manager: " + ErrorText(GetLastError()));
    return nullptr;
  }
  // Held in a unique_ptr because ScHandle can be neither copied nor moved.
  auto svc = std::make_unique<ScHandle>(OpenServiceW(scm->h, Wide(*name).c_str(), access));
  if (!*svc) {
    const DWORD err = GetLastError();
    Fail(err == ERROR_SERVICE_DOES_NOT_EXIST
             ? "no service " + *name
             : "cannot open service " + *name + ": " + ErrorText(err));
    return nullptr;
  }
  return svc;
}

// An already stopped service counts as stopped without a control. ERROR_SERVICE_NOT_ACTIVE means
// it stopped between the query and the control; that also goes on to the wait, which then returns
// at once. After 60 s, any state but stopped, including "unknown" from a failed query, gives
// false.
bool StopAndWait(SC_HANDLE svc, const std::string& name) {
  SERVICE_STATUS_PROCESS st{};
  if (QueryStatus(svc, &st) && st.dwCurrentState == SERVICE_STOPPED) return true;
  SERVICE_STATUS plain{};
  if (!ControlService(svc, SERVICE_CONTROL_STOP, &plain) &&
      GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
    Fail("cannot stop " + name + ": " + ErrorText(GetLastError()));
    return false;
  }
  // Generous: an installation's rollback must not give up on a loaded machine.
  st = WaitWhile(svc, SERVICE_STOP_PENDING, 60000);
  if (st.dwCurrentState != SERVICE_STOPPED) {
    Fail(name + " did not stop (state " + StateName(st.dwCurrentState) + ")");
    return false;
  }
  return true;
}

// Needs stop, query and delete rights; the service is stopped and waited for before it is deleted,
// and the station's files and logs are not touched.
int Uninstall(const Invocation& inv) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  std::string name;
  auto svc = OpenStation(inv, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE, &name, &scm);
  if (!svc) return kExitRefused;
  if (!StopAndWait(svc->h, name)) return kExitRefused;
  if (!DeleteService(svc->h))
    return Fail("cannot remove " + name + ": " + ErrorText(GetLastError()));
  Print("removed service " + name + " (the station's files and logs are kept)\n");
  return 0;
}

// WaitWhile allows 20 s for the start-pending phase; the loop then polls up to 15 times at 200 ms
// (about 3 s) while the state stays running, leaving at once when it changes, e.g. to stopped
// after a refusal.
int Start(const Invocation& inv) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  std::string name;
  auto svc = OpenStation(inv, SERVICE_START | SERVICE_QUERY_STATUS, &name, &scm);
  if (!svc) return kExitRefused;
  if (!StartServiceW(svc->h, 0, nullptr)) {
    return Fail("cannot start " + name + ": " + ErrorText(GetLastError()));
  }
  SERVICE_STATUS_PROCESS st = WaitWhile(svc->h, SERVICE_START_PENDING, 20000);
  // A station that refuses to start does so within a second or two: wait for that, so
  // that the refusal is reported here and not only in the log.
  for (int i = 0; i < 15 && st.dwCurrentState == SERVICE_RUNNING; ++i) {
    Sleep(200);
    if (!QueryStatus(svc->h, &st)) break;
  }
  if (st.dwCurrentState == SERVICE_STOPPED) {
    return Fail(name + " stopped at once: " + ExitText(st));
  }
  Print(name + " " + StateName(st.dwCurrentState) + "\n");
  // Only a running service gives 0; still starting, or any other state, gives 1.
  return st.dwCurrentState == SERVICE_RUNNING ? 0 : kExitRefused;
}

int Stop(const Invocation& inv) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  std::string name;
  auto svc = OpenStation(inv, SERVICE_STOP | SERVICE_QUERY_STATUS, &name, &scm);
  if (!svc) return kExitRefused;
  if (!StopAndWait(svc->h, name)) return kExitRefused;
  Print(name + " stopped\n");
  return 0;
}

// Exit 3 when stopped, otherwise 0. The configuration part is printed only when the two-call
// QueryServiceConfigW succeeds; a failure there leaves it out without an error.
int Status(const Invocation& inv) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  std::string name;
  auto svc = OpenStation(inv, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG, &name, &scm);
  if (!svc) return kExitRefused;
  SERVICE_STATUS_PROCESS st{};
  if (!QueryStatus(svc->h, &st))
    return Fail("cannot query " + name + ": " + ErrorText(GetLastError()));
  std::string text = name + ": " + StateName(st.dwCurrentState);
  if (st.dwCurrentState != SERVICE_STOPPED) {
    text += ", process " + std::to_string(st.dwProcessId);
  } else {
    text += ", last exit: " + ExitText(st);
  }
  text += "\n";
  DWORD needed = 0;
  // The first call, with no buffer, fails and reports the size needed; the buffer gets at least
  // one byte so that data() points somewhere even when nothing was reported.
  QueryServiceConfigW(svc->h, nullptr, 0, &needed);
  std::vector<BYTE> buf(needed ? needed : 1);
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (needed && QueryServiceConfigW(svc->h, cfg, needed, &needed)) {
    text += "  start: ";
    text += cfg->dwStartType == SERVICE_AUTO_START ? "automatic" : "manual or disabled";
    text += "\n  command: " + Utf8(cfg->lpBinaryPathName) + "\n";
  }
  Print(text);
  return st.dwCurrentState == SERVICE_STOPPED ? kExitNotRunning : 0;
}

// Owns one kernel handle. INVALID_HANDLE_VALUE, which CreateFileW returns on failure, is stored as
// null, so a single null test covers both failure conventions. Reset closes the old handle before
// taking the new one.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~Handle() { Reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void Reset(HANDLE handle = nullptr) {
    if (h) CloseHandle(h);
    h = handle;
  }
};

// --- the installer's station ------------------------------------------------------------

// Only SYSTEM (the service) and administrators may use the station folder: it holds the
// program the service runs as LocalSystem and the .ini with the Redis password. The
// entries are inherited by the files and the logs folder; inheritance from above is cut.
constexpr wchar_t kAdminOnlyFolder[] = L"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Accepts an existing folder, then replaces its access list with the one parsed from
// kAdminOnlyFolder; PROTECTED_DACL_SECURITY_INFORMATION stops entries from the parent folder being
// inherited.
bool MakeAdminOnlyFolder(const std::wstring& dir, std::string* err) {
  if (!CreateDirectoryW(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    *err = "cannot make the folder " + Utf8(dir) + ": " + ErrorText(GetLastError());
    return false;
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdminOnlyFolder, SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    *err = "cannot make the folder's access list: " + ErrorText(GetLastError());
    return false;
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  // dacl points into sd, so sd is freed with LocalFree only after SetNamedSecurityInfoW has used
  // it.
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  const DWORD rc =
      SetNamedSecurityInfoW(const_cast<wchar_t*>(dir.c_str()), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, dacl, nullptr);
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) {
    *err = "cannot restrict the folder " + Utf8(dir) + " to administrators: " + ErrorText(rc);
    return false;
  }
  return true;
}

// Appends to *out until ReadFile fails or reads 0 bytes at the end of the file; false only when
// the file cannot be opened.
bool ReadWholeFile(const std::wstring& path, std::string* out) {
  Handle f(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.h) return false;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(f.h, buf, sizeof buf, &n, nullptr) && n > 0) out->append(buf, n);
  return true;
}

// CREATE_ALWAYS creates or truncates; sharing 0 keeps others out while it is written. True only
// when every byte was written.
bool WriteWholeFile(const std::wstring& path, const std::string& data) {
  Handle f(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  return f.h && WriteFile(f.h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
         written == data.size();
}

// True when both files can be read and hold the same bytes.
bool SameContent(const std::wstring& a, const std::wstring& b) {
  // A file that cannot be read counts as different: in AddStation a missing template therefore
  // makes the station count as ready.
  std::string x, y;
  return ReadWholeFile(a, &x) && ReadWholeFile(b, &y) && x == y;
}

bool IsFolder(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Both "not found" codes count as already absent, so deleting a file that is missing is no error.
bool Gone(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Starts the service and reports the state it reached; the installation stands either way
// (a controller or Redis not yet reachable is no reason to undo it).
void StartAndReport(SC_HANDLE svc, const std::string& name) {
  // A service that was already running counts as started. A failed start is only printed on
  // standard output, not through Fail, so it never turns into a failure of the caller.
  if (!StartServiceW(svc, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
    Print("could not start " + name + ": " + ErrorText(GetLastError()) + "\n");
    return;
  }
  const SERVICE_STATUS_PROCESS st = WaitWhile(svc, SERVICE_START_PENDING, 20000);
  Print(name + " " + StateName(st.dwCurrentState) + "\n");
}

// --- the station as it was: add-station's backup, for the installer's rollback ------------
//
// add-station keeps <exe>.before\ beside the station: "program" and "config" (copies of
// the station program and its .ini, each only if it existed) and "service" (the service's
// settings and state, only if it existed). undo-add-station (the rollback) puts back
// exactly that and removes what add-station made; commit-station (the end of a successful
// installation) deletes the backup. So a failed repair or upgrade leaves a station as it
// was, and only what the run created is removed.

constexpr const wchar_t* kBackupFiles[] = {L"program", L"config", L"service"};

// E.g. C:\st\vesktx-a.exe gives C:\st\vesktx-a.exe.before.
std::wstring BackupOf(const std::wstring& exe) {
  return exe + L".before";
}

// Deletes a backup folder (the three files add-station writes and nothing else). True when
// it is gone.
bool DeleteBackup(const std::wstring& dir, std::string* err) {
  // Deletes exactly the names in kBackupFiles, skipping missing ones, then the folder; any other
  // file left in it makes RemoveDirectoryW fail and is reported. A folder that never existed
  // counts as deleted.
  for (const wchar_t* name : kBackupFiles) {
    const std::wstring file = dir + L"\\" + name;
    if (!DeleteFileW(file.c_str()) && !Gone(GetLastError())) {
      *err = "cannot delete " + Utf8(file) + ": " + ErrorText(GetLastError());
      return false;
    }
  }
  if (!RemoveDirectoryW(dir.c_str()) && !Gone(GetLastError())) {
    *err = "cannot delete the folder " + Utf8(dir) + ": " + ErrorText(GetLastError());
    return false;
  }
  return true;
}

// Size first, then the query; needed 0 means the first call failed in some other way. Any state
// but stopped, pending ones included, is saved as running.
std::optional<vsvc::SavedService> QuerySavedService(SC_HANDLE svc) {
  DWORD needed = 0;
  QueryServiceConfigW(svc, nullptr, 0, &needed);
  if (needed == 0) return std::nullopt;
  std::vector<BYTE> buf(needed);
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  SERVICE_STATUS_PROCESS st{};
  if (!QueryServiceConfigW(svc, cfg, needed, &needed) || !QueryStatus(svc, &st)) {
    return std::nullopt;
  }
  vsvc::SavedService saved;
  saved.start_type = cfg->dwStartType;
  saved.running = st.dwCurrentState != SERVICE_STOPPED;
  saved.display = cfg->lpDisplayName ? Utf8(cfg->lpDisplayName) : std::string();
  saved.command = cfg->lpBinaryPathName ? Utf8(cfg->lpBinaryPathName) : std::string();
  return saved;
}

// Keeps the station as it is now (svc: its service, or null when there is none). Written
// to <exe>.before.new and renamed: a backup is complete or absent; an older one is
// replaced (its installation ended without commit or rollback).
bool SaveStation(SC_HANDLE svc, const std::wstring& exe, const std::wstring& ini,
                 std::string* err) {
  // Both the old backup and a leftover .new are cleared first, then the backup is built in .new
  // and renamed at the end. MoveFileExW with no flags does not replace a target, which is why
  // .before is deleted beforehand.
  const std::wstring dir = BackupOf(exe), fresh = dir + L".new";
  if (!DeleteBackup(dir, err) || !DeleteBackup(fresh, err)) return false;
  if (!CreateDirectoryW(fresh.c_str(), nullptr)) {
    *err = "cannot make the backup folder " + Utf8(fresh) + ": " + ErrorText(GetLastError());
    return false;
  }
  // A missing source is no error: its absence from the backup later tells PutBack that add-station
  // made the file, so a rollback deletes it.
  const auto copy = [&](const std::wstring& from, const wchar_t* name) {
    const std::wstring to = fresh + L"\\" + name;
    if (!IsFile(from) || CopyFileW(from.c_str(), to.c_str(), FALSE)) return true;
    *err = "cannot keep a copy of " + Utf8(from) + ": " + ErrorText(GetLastError());
    return false;
  };
  if (!copy(exe, L"program") || !copy(ini, L"config")) return false;
  // The "service" file is written only when the service exists; without it, UndoAddStation deletes
  // the service as one that add-station made.
  if (svc) {
    const auto saved = QuerySavedService(svc);
    const std::string text = saved ? vsvc::FormatSavedService(*saved) : std::string();
    // A setting that the text form cannot carry (a line end) could not be put back.
    if (!saved || !vsvc::ParseSavedService(text)) {
      *err = "cannot read the service's settings: " + ErrorText(GetLastError());
      return false;
    }
    if (!WriteWholeFile(fresh + L"\\service", text)) {
      *err = "cannot keep the service's settings: " + ErrorText(GetLastError());
      return false;
    }
  }
  if (!MoveFileExW(fresh.c_str(), dir.c_str(), 0)) {
    *err = "cannot keep the backup " + Utf8(dir) + ": " + ErrorText(GetLastError());
    return false;
  }
  return true;
}

// Puts a file back as the backup holds it, or deletes it when the backup has none (then
// add-station made it). Counts a failure in *failures.
void PutBack(const std::wstring& kept, const std::wstring& file, int* failures) {
  // A file already equal to the kept copy is left alone. Copying and deleting are each tried up to
  // 20 times, 500 ms apart (about 10 s), but only while the error is a sharing violation or a
  // denied access; any other error ends the attempts at once.
  if (IsFile(kept)) {
    if (SameContent(kept, file)) return;
    // The station process may still hold its program for a moment after its service stopped.
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (CopyFileW(kept.c_str(), file.c_str(), FALSE)) {
        Print("put back " + Utf8(file) + "\n");
        return;
      }
      const DWORD e = GetLastError();
      if (e != ERROR_SHARING_VIOLATION && e != ERROR_ACCESS_DENIED) break;
      Sleep(500);
    }
    Fail("cannot put back " + Utf8(file) + ": " + ErrorText(GetLastError()));
  } else {
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (DeleteFileW(file.c_str())) {
        Print("removed " + Utf8(file) + " (made by this installation)\n");
        return;
      }
      const DWORD e = GetLastError();
      if (Gone(e)) return;
      if (e != ERROR_SHARING_VIOLATION && e != ERROR_ACCESS_DENIED) break;
      Sleep(500);
    }
    Fail("cannot remove " + Utf8(file) + ": " + ErrorText(GetLastError()));
  }
  ++*failures;
}

// The service as the backup holds it (saved), or none when add-station made it.
void PutBackService(SC_HANDLE scm, const std::string& name8,
                    const std::optional<vsvc::SavedService>& saved, int* failures) {
  // Without saved settings the service, if present, is deleted; a missing one is fine. With them,
  // the existing service is reconfigured or, if gone, made again, and it is started again only if
  // it was running when saved.
  const std::wstring name = Wide(name8);
  ScHandle svc(OpenServiceW(scm, name.c_str(), SERVICE_ALL_ACCESS));
  if (!saved) {
    if (!svc) return;
    if (DeleteService(svc.h)) {
      Print("removed service " + name8 + " (made by this installation)\n");
    } else {
      Fail("cannot remove " + name8 + ": " + ErrorText(GetLastError()));
      ++*failures;
    }
    return;
  }
  const std::wstring command = Wide(saved->command), display = Wide(saved->display);
  bool ok = false;
  if (svc) {
    // SERVICE_NO_CHANGE keeps the service type and error control; only the start type, command and
    // display name, the fields SavedService holds, are set back.
    ok = ChangeServiceConfigW(svc.h, SERVICE_NO_CHANGE, saved->start_type, SERVICE_NO_CHANGE,
                              command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                              display.c_str());
  } else {  // removed meanwhile by hand: made again with the kept settings
    svc.h = CreateServiceW(scm, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                           SERVICE_WIN32_OWN_PROCESS, saved->start_type, SERVICE_ERROR_NORMAL,
                           command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    ok = svc.h != nullptr;
  }
  if (!ok) {
    Fail("cannot put back service " + name8 + ": " + ErrorText(GetLastError()));
    ++*failures;
    return;
  }
  Print("put back the settings of service " + name8 + "\n");
  if (saved->running) StartAndReport(svc.h, name8);
}

// No backup folder means nothing to undo and exit 0. An unreadable "service" file stops it before
// anything changes. Then: stop the service, put back program, config and service, counting
// failures; the backup is deleted only when all succeeded, so a failed rollback can be run again.
int UndoAddStation(const Invocation& inv) {
  const std::wstring exe = FullPath(Wide(inv.target));
  const auto code = vsvc::StationCodeOfPath(Utf8(exe));
  if (!code) return Fail("the file name of " + Utf8(exe) + " holds no station code");
  const std::wstring dir = BackupOf(exe);
  if (!IsFolder(dir)) {
    Print("no backup " + Utf8(dir) + ": add-station changed nothing, nothing to undo\n");
    return 0;
  }
  // Stays empty when the backup holds no "service" file; PutBackService then deletes the service
  // as one made by add-station.
  std::optional<vsvc::SavedService> saved;
  if (IsFile(dir + L"\\service")) {
    std::string text;
    if (!ReadWholeFile(dir + L"\\service", &text) || !(saved = vsvc::ParseSavedService(text))) {
      return Fail("cannot read " + Utf8(dir) + "\\service; the station is left as it is");
    }
  }
  const std::string name = vsvc::ServiceName(*code);
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!scm) return Fail("cannot open the service manager: " + ErrorText(GetLastError()));
  int failures = 0;
  // The running station holds its program open. Should it not stop, the rest is still put
  // back as far as it goes.
  if (ScHandle svc(OpenServiceW(scm.h, Wide(name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS));
      svc && !StopAndWait(svc.h, name)) {
    ++failures;
  }
  PutBack(dir + L"\\program", exe, &failures);
  PutBack(dir + L"\\config", exe + L".ini", &failures);
  PutBackService(scm.h, name, saved, &failures);
  if (failures) return Fail("the backup stays in " + Utf8(dir));
  std::string err;
  if (!DeleteBackup(dir, &err)) return Fail(err);
  Print("station " + *code + " is as it was before the installation\n");
  return 0;
}

// Only deletes the backup; a missing backup counts as deleted.
int CommitStation(const Invocation& inv) {
  const std::wstring exe = FullPath(Wide(inv.target));
  std::string err;
  if (!DeleteBackup(BackupOf(exe), &err)) return Fail(err);
  Print("deleted the backup " + Utf8(BackupOf(exe)) + "\n");
  return 0;
}

// The program and the template come from the folder of this tool. The .ini source is chosen in
// this order: an explicit configuration, else an existing .ini kept as it is (empty source), else
// the template; e.g. no configuration and no .ini means the template is copied in.
int AddStation(const Invocation& inv) {
  const std::wstring exe = FullPath(Wide(inv.target));
  const std::string exe8 = Utf8(exe);
  const auto code = vsvc::StationCodeOfPath(exe8);
  if (!code) {
    return Fail("the file name of " + exe8 +
                " holds no usable station code (vesktx-<code>.exe; letters, digits, - _ .); "
                "nothing changed");
  }
  const std::wstring tools = DirOf(OwnPath());
  const std::wstring program = tools + L"\\vesktx.exe";
  const std::wstring templ = tools + L"\\vesktx.exe.ini.template";
  const std::wstring ini = exe + L".ini";
  const std::wstring config = inv.config.empty() ? std::wstring() : FullPath(Wide(inv.config));
  // All of these checks come before the first change.
  if (!IsFile(program)) return Fail("no " + Utf8(program) + "; nothing changed");
  if (!config.empty() && !IsFile(config)) {
    return Fail("no configuration file " + Utf8(config) + "; nothing changed");
  }
  if (config.empty() && !IsFile(ini) && !IsFile(templ)) {
    return Fail("no " + Utf8(templ) + "; nothing changed");
  }
  const std::string name8 = vsvc::ServiceName(*code);
  const std::wstring name = Wide(name8);
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!scm) return Fail("cannot open the service manager: " + ErrorText(GetLastError()));

  std::string err;
  // The folder is restricted before the backup is made or anything is written into it.
  if (!MakeAdminOnlyFolder(DirOf(exe), &err)) return Fail(err);
  ScHandle svc(OpenServiceW(scm.h, name.c_str(), SERVICE_ALL_ACCESS));
  // The backup is made only when inv.backup is set, and before the program is replaced or the
  // service changed.
  if (inv.backup && !SaveStation(svc.h, exe, ini, &err)) return Fail(err + "; nothing changed");
  // A running station holds its program open: stop it to replace the program.
  if (svc && !StopAndWait(svc.h, name8)) return kExitRefused;
  if (!CopyFileW(program.c_str(), exe.c_str(), FALSE)) {
    return Fail("cannot copy the program to " + exe8 + ": " + ErrorText(GetLastError()));
  }
  const std::wstring ini_source = !config.empty() ? config : IsFile(ini) ? std::wstring() : templ;
  if (!ini_source.empty() && !CopyFileW(ini_source.c_str(), ini.c_str(), FALSE)) {
    return Fail("cannot write " + Utf8(ini) + ": " + ErrorText(GetLastError()));
  }
  // On the unedited template the station would stop at once: manual start until edited.
  const bool ready = !SameContent(ini, templ);
  // Automatic start only for an edited configuration; on the unedited template, demand start.
  const DWORD start_type = ready ? SERVICE_AUTO_START : SERVICE_DEMAND_START;
  const std::wstring command = Wide(vsvc::ServiceCommandLine(Utf8(OwnPath()), exe8, inv.limits));
  const std::wstring display = Wide(vsvc::DisplayName(*code));
  // An existing service is reconfigured in place with the same three settings a new one gets;
  // otherwise it is created.
  if (svc) {
    if (!ChangeServiceConfigW(svc.h, SERVICE_NO_CHANGE, start_type, SERVICE_NO_CHANGE,
                              command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                              display.c_str())) {
      return Fail("cannot change service " + name8 + ": " + ErrorText(GetLastError()));
    }
  } else {
    svc.h = CreateServiceW(scm.h, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                           SERVICE_WIN32_OWN_PROCESS, start_type, SERVICE_ERROR_NORMAL,
                           command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!svc) return Fail("cannot create service " + name8 + ": " + ErrorText(GetLastError()));
  }
  if (const DWORD e = DescribeAndSetRecovery(svc.h, *code, DirOf(exe))) {
    return Fail("cannot set the recovery actions of " + name8 + ": " + ErrorText(e));
  }
  // The configuration note reads "(copied in)" for an explicit file, "(kept)" for an existing .ini
  // and "(the template)" otherwise.
  Print("station " + *code + ": " + exe8 + ", configuration " + Utf8(ini) +
        (config.empty() ? (ini_source.empty() ? " (kept)" : " (the template)") : " (copied in)") +
        "\nservice " + name8 + ", " + (ready ? "automatic" : "manual") +
        " start\n  command: " + Utf8(command) + "\n");
  if (ready) StartAndReport(svc.h, name8);
  return 0;
}

// Stops and deletes the service if there is one; a missing service is fine, any other open error
// stops it before the program is touched. A missing program also counts as removed. A backup that
// cannot be deleted is only printed; the exit code stays 0.
int RemoveStation(const Invocation& inv) {
  const std::wstring exe = FullPath(Wide(inv.target));
  const auto code = vsvc::StationCodeOfPath(Utf8(exe));
  if (!code) return Fail("the file name of " + Utf8(exe) + " holds no station code");
  const std::string name = vsvc::ServiceName(*code);
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return Fail("cannot open the service manager: " + ErrorText(GetLastError()));
  ScHandle svc(
      OpenServiceW(scm.h, Wide(name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (svc) {
    if (!StopAndWait(svc.h, name)) return kExitRefused;
    if (!DeleteService(svc.h))
      return Fail("cannot remove " + name + ": " + ErrorText(GetLastError()));
    Print("removed service " + name + "\n");
  } else if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) {
    return Fail("cannot open service " + name + ": " + ErrorText(GetLastError()));
  }
  if (!DeleteFileW(exe.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
    return Fail("cannot remove " + Utf8(exe) + ": " + ErrorText(GetLastError()));
  }
  Print("removed " + Utf8(exe) + " (its .ini and logs are kept)\n");
  // A backup whose installation ended without commit or rollback.
  std::string err;
  if (!DeleteBackup(BackupOf(exe), &err)) Print(err + "\n");
  return 0;
}

// --- service mode ----------------------------------------------------------------------

struct Supervisor {
  // State of service mode, shared by Run, ServiceMain, ControlHandler and Supervise through
  // g_supervisor: the invocation, the station's full path and code, the log, the status handle,
  // the stop event and the job that holds the station.
  Invocation inv;
  std::wstring exe;
  std::string code;
  std::unique_ptr<vsvc::RotatingLog> log;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  Handle stop_event;
  Handle job;
  // Grows with each pending report.
  DWORD checkpoint = 0;

  // Stop and shutdown are accepted only while running. Pending states carry a growing checkpoint
  // and a 5 s wait hint; e.g. start-pending, then stop-pending from ControlHandler, then
  // stop-pending from ServiceMain report checkpoints 1, 2 and 3.
  void Report(DWORD state, DWORD win32_exit = NO_ERROR, DWORD specific = 0) {
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = state;
    st.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    st.dwWin32ExitCode = win32_exit;
    st.dwServiceSpecificExitCode = specific;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    st.dwCheckPoint = pending ? ++checkpoint : 0;
    st.dwWaitHint = pending ? 5000 : 0;
    SetServiceStatus(status_handle, &st);
  }

  // Writes nothing before the log is made or after it failed to open (log reset); WriteLine puts a
  // pending partial line of the child first.
  void Line(const std::string& text) {
    if (log) log->WriteLine(Now() + " vesktx-service: " + text);
  }

  // Starts the station with its output on a pipe; returns the process and the read end.
  bool StartChild(Handle* process, Handle* read_end, std::string* err) {
    // The pipe is made inheritable and the read end is then taken out, so only the write end
    // reaches the child.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &inherit, 0)) {
      *err = "cannot make a pipe: " + ErrorText(GetLastError());
      return false;
    }
    read_end->Reset(r);
    // write_end is closed when StartChild returns, leaving this process no write end: the reader's
    // ReadFile ends once the child's copies are closed.
    Handle write_end(w);
    SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);  // only the child's end is inherited
    // NUL as standard input; when it cannot be opened the count drops to 1 and only the pipe is
    // inherited.
    Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr));
    // Only these two handles go to the child: an inherited log file handle would keep the
    // log from being rotated while the station runs.
    HANDLE inherited[2] = {write_end.h, null_in.h};
    const DWORD count = null_in.h ? 2 : 1;
    SIZE_T attr_size = 0;
    // The first call, with no list, reports the size the list for one attribute needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<unsigned char> attr_buf(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) ||
        !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   count * sizeof(HANDLE), nullptr, nullptr)) {
      *err = "cannot prepare the station's handles: " + ErrorText(GetLastError());
      return false;
    }
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = null_in.h;
    si.StartupInfo.hStdOutput = write_end.h;
    si.StartupInfo.hStdError = write_end.h;
    si.lpAttributeList = attrs;
    // The only argument is the quoted program path; CreateProcessW may write into the command
    // line, hence a mutable wstring.
    std::wstring cmdline = Wide(vsvc::QuoteWindowsArg(Utf8(exe)));
    const std::wstring dir = DirOf(exe);
    PROCESS_INFORMATION pi{};
    // Created suspended so that it can be put into the job before it runs; inheritance is on but
    // limited to the handle list. Its working folder is the station's folder.
    const BOOL created =
        CreateProcessW(exe.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                       CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                           EXTENDED_STARTUPINFO_PRESENT,
                       nullptr, dir.c_str(), &si.StartupInfo, &pi);
    // Read before DeleteProcThreadAttributeList, which could change the last error.
    const DWORD create_error = GetLastError();
    DeleteProcThreadAttributeList(attrs);
    if (!created) {
      *err = "cannot start " + Utf8(exe) + ": " + ErrorText(create_error);
      return false;
    }
    // In the job before it runs: closing the job (also when this process dies) ends it.
    if (job.h) AssignProcessToJobObject(job.h, pi.hProcess);
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    process->Reset(pi.hProcess);
    return true;
  }

  // Ends the station with exit code 1 and waits up to 5 s for it to be gone.
  void EndChild(HANDLE process) {
    TerminateProcess(process, 1);
    WaitForSingleObject(process, 5000);
  }

  // Runs the station until stopped or refused; returns the service's exit codes.
  std::pair<DWORD, DWORD> Supervise() {
    // Each pass starts the station once. A start failure returns (service-specific, 1); a stop
    // request ends the station and returns (NO_ERROR, 0). After an exit, IsStartupRefusal on the
    // status and run time decides between stopping with that status and a restart after the pause
    // RestartPause::Next gives.
    vsvc::RestartPause pause;
    for (;;) {
      Handle process, read_end;
      std::string err;
      const auto started = std::chrono::steady_clock::now();
      if (!StartChild(&process, &read_end, &err)) {
        Line(err + "; the service stops");
        return {ERROR_SERVICE_SPECIFIC_ERROR, 1};
      }
      Line("started " + Utf8(exe) + ", process " + std::to_string(GetProcessId(process.h)));
      // The reader copies the station's output to the log; RotatingLog locks, so its writes and
      // the Line calls of this thread do not mix. read_end owns the captured handle and outlives
      // the join.
      std::thread reader([this, pipe = read_end.h] {
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
          log->Write(std::string_view(buf, n));
        }
      });
      HANDLE waits[2] = {process.h, stop_event.h};
      // Index 0 is the station's exit; any other result, the stop event or a failed wait, is
      // handled as a stop.
      const DWORD which = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (which != WAIT_OBJECT_0) {  // stop requested
        EndChild(process.h);
        reader.join();
        Line("stopped; the station was ended");
        return {NO_ERROR, 0};
      }
      reader.join();  // the pipe breaks when the station and its handles are gone
      DWORD status = 0;
      GetExitCodeProcess(process.h, &status);
      const auto ran = std::chrono::steady_clock::now() - started;
      if (vsvc::IsStartupRefusal(status, ran)) {
        Line("the station ended with status " + std::to_string(status) + ": " +
             vsvc::RefusalReason(status) + "; not restarted, the service stops with this status");
        return {ERROR_SERVICE_SPECIFIC_ERROR, status};
      }
      const auto wait = pause.Next(ran);
      Line("the station ended unexpectedly with status " + std::to_string(status) + " (" +
           HexStatus(status) + "); restart in " + std::to_string(wait.count()) + " s");
      // The pause is in seconds, the wait in milliseconds: 30 s waits 30000 ms; a stop set
      // meanwhile ends the pause at once.
      if (WaitForSingleObject(stop_event.h, static_cast<DWORD>(wait.count() * 1000)) ==
          WAIT_OBJECT_0) {
        Line("stopped");
        return {NO_ERROR, 0};
      }
    }
  }
};

// ServiceMain and ControlHandler get no context from Run, so they reach the supervisor through
// this pointer, set before the dispatcher starts.
Supervisor* g_supervisor = nullptr;

// Stop and shutdown only report stop-pending and set the event; the Supervise loop does the
// ending. Interrogate is answered, other controls are refused.
DWORD WINAPI ControlHandler(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      g_supervisor->Report(SERVICE_STOP_PENDING);
      SetEvent(g_supervisor->stop_event.h);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// The handler is registered first, since status can be reported only through its handle. A job
// that cannot be made is tolerated, the station then runs without one; a log that cannot be opened
// stops the service with specific code 1 before any station starts.
void WINAPI ServiceMain(DWORD, wchar_t**) {
  Supervisor& s = *g_supervisor;
  const std::wstring name = Wide(vsvc::ServiceName(s.code));
  s.status_handle = RegisterServiceCtrlHandlerExW(name.c_str(), ControlHandler, nullptr);
  if (!s.status_handle) return;
  s.Report(SERVICE_START_PENDING);
  // Manual reset, so the event stays set: both the wait on the running station and the restart
  // pause see it.
  s.stop_event.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  s.job.Reset(CreateJobObjectW(nullptr, nullptr));
  if (s.job.h) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // Kill on close ends the station when the last job handle closes, also when this process dies.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(s.job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  const std::wstring log_path = DirOf(s.exe) + L"\\logs\\" + name + L".log";
  s.log = std::make_unique<vsvc::RotatingLog>(std::filesystem::path(log_path), s.inv.limits);
  std::string err;
  if (!s.log->Open(&err)) {
    s.log.reset();
    s.Report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 1);
    return;
  }
  s.Report(SERVICE_RUNNING);
  const auto [win32_exit, specific] = s.Supervise();
  // Close writes a pending partial line before the final status reports.
  s.log->Close();
  s.Report(SERVICE_STOP_PENDING);
  s.Report(SERVICE_STOPPED, win32_exit, specific);
}

int Run(const Invocation& inv) {
  // Static, so it outlives the dispatcher's calls; StartServiceCtrlDispatcherW returns only after
  // the service has stopped.
  static Supervisor supervisor;
  supervisor.inv = inv;
  supervisor.exe = FullPath(Wide(inv.target));
  const auto code = vsvc::StationCodeOfPath(Utf8(supervisor.exe));
  if (!code) return Fail("\"" + inv.target + "\" holds no station code");
  supervisor.code = *code;
  g_supervisor = &supervisor;
  std::wstring name = Wide(vsvc::ServiceName(*code));
  // The table ends with a null entry; name.data() because the field takes a non-const string.
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    const DWORD e = GetLastError();
    // Started from a console instead of by the service manager, the dispatcher fails with
    // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, which gets a hint to use start.
    return Fail(e == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
                    ? "\"run\" is the service mode; the service manager starts it (use start)"
                    : "service dispatcher: " + ErrorText(e));
  }
  return 0;
}

}  // namespace

// Arguments are converted to UTF-8 once, and the console takes UTF-8 output so Print's bytes show
// as written. A command line that does not parse exits with 2.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(Utf8(argv[i]));
  SetConsoleOutputCP(CP_UTF8);
  std::string err;
  const auto inv = vsvc::ParseCommandLine(args, &err);
  if (!inv) {
    Fail(err + " (see vesktx-service --help)");
    return kExitUsage;
  }
  switch (inv->command) {
    case Command::kHelp:
      Print(vsvc::HelpText());
      return 0;
    case Command::kInstall:
      return Install(*inv);
    case Command::kUninstall:
      return Uninstall(*inv);
    case Command::kStart:
      return Start(*inv);
    case Command::kStop:
      return Stop(*inv);
    case Command::kStatus:
      return Status(*inv);
    case Command::kRun:
      return Run(*inv);
    case Command::kAddStation:
      return AddStation(*inv);
    case Command::kRemoveStation:
      return RemoveStation(*inv);
    case Command::kUndoAddStation:
      return UndoAddStation(*inv);
    case Command::kCommitStation:
      return CommitStation(*inv);
  }
  // Reached only for a command value none of the cases above matches.
  return kExitUsage;
}
