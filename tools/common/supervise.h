// The parts of vesktx-service that do not talk to Windows: its command line, the service
// name of a station, the restart policy and the quoting of a Windows command line. Built
// into the Windows tool and, for the tests, on every platform.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vsvc {

// Rotation of <dir>\logs\vesktx-<code>.log: the current file and files - 1 older ones
// (.1 the newest), each at most size bytes (a single longer line excepted).
struct LogLimits {
  std::uint64_t size = 10ull * 1024 * 1024;  // bytes per file
  int files = 10;                            // current file included; at least 1
};

enum class Command {
  kHelp,
  kInstall,
  kUninstall,
  kStart,
  kStop,
  kStatus,
  kRun,
  kAddStation,      // the installer's: station copy, configuration, service, start
  kRemoveStation,   // the installer's: service and station copy gone, .ini and logs kept
  kUndoAddStation,  // the installer's rollback of add-station: the station as it was
  kCommitStation,   // the installer's commit: add-station's backup deleted
};

struct Invocation {
  Command command = Command::kHelp;
  std::string target;  // station executable (install, run) or station (other commands)
  LogLimits limits;
  std::string config;  // add-station --config: a prepared .ini to copy in; empty: none
  // add-station: keep the station as it was (service, program, .ini) for undo-add-station.
  // --no-backup when add-station is itself the rollback of a removal.
  bool backup = true;
};

// Parses the arguments after the program name. On a wrong command line returns nothing
// and the reason in *err.
std::optional<Invocation> ParseCommandLine(const std::vector<std::string>& args, std::string* err);

// A size in bytes with an optional suffix K, M or G (powers of 1024), e.g. "10M", "64K".
// Nothing for anything else, zero, or a value beyond 1 TiB.
std::optional<std::uint64_t> ParseSize(std::string_view text);

// The station code of an executable path, by the program's own rule: the text after the
// first "-" of the file name less its extension, when that "-" is not the first character.
// Nothing when the name has no such "-" (the program would use the host name) or when the
// code is empty.
std::optional<std::string> StationCodeOfPath(std::string_view path);

// The station code named by an argument of uninstall/start/stop/status: an executable
// path (by StationCodeOfPath), a service name "vesktx-<code>" or the bare code.
std::optional<std::string> StationCodeOfArgument(std::string_view arg);

// Why a station code given by itself (the installer's STATION) cannot name a station:
// nothing when it can. A code names the program vesktx-<code>.exe, the service
// vesktx-<code> and the log; letters, digits, "-", "_", "." and non-ASCII letters only.
std::optional<std::string> StationCodeProblem(std::string_view code);

// Why the installer's properties cannot make a station, before anything changes: STATION
// (empty: programs only), CONFIG (empty: none; config_exists tells whether that file is
// there). Nothing when they can.
std::optional<std::string> InstallerSettingsProblem(std::string_view station,
                                                    std::string_view config, bool config_exists);

// A station service's settings as add-station found them, kept in its backup so that
// undo-add-station can put them back. Text form: one "key=value" line each for start (the
// service start type: 2 automatic, 3 manual, 4 disabled), running (1 or 0), display and
// command (UTF-8, neither holds a line end).
struct SavedService {
  std::uint32_t start_type = 0;
  bool running = false;
  std::string display;
  std::string command;
};
std::string FormatSavedService(const SavedService& saved);
// Nothing when the text is not exactly that form (a key missing, unknown or twice, a
// start type other than 2, 3 or 4, an empty command).
std::optional<SavedService> ParseSavedService(std::string_view text);

std::string ServiceName(std::string_view code);  // vesktx-<code>
std::string DisplayName(std::string_view code);  // vesktx station <code>

// The station never ends by itself once running: an end with status 0, 1, 2 or 100 within
// its first kStartupWindow is its refusal at start-up, which a restart cannot mend. Later,
// such a status came from outside (Task Manager and taskkill /F end a process with 1) and
// the station is restarted.
inline constexpr std::chrono::seconds kStartupWindow{15};
bool IsStartupRefusal(std::uint32_t status, std::chrono::steady_clock::duration ran);
// Why the station refused (one line, English), for a status of IsStartupRefusal.
std::string RefusalReason(std::uint32_t status);

// Pause before the next start of the station: 1 s after the first unexpected exit,
// doubling up to 1 min; a station that ran at least a minute starts again after 1 s.
class RestartPause {
 public:
  std::chrono::seconds Next(std::chrono::steady_clock::duration ran);

 private:
  std::chrono::seconds last_{0};
};

// One argument quoted so that the Windows command-line rules (CommandLineToArgvW and the
// C runtime) give it back unchanged.
std::string QuoteWindowsArg(std::string_view arg);

// The service's own command line: the tool in service mode with the limits and the
// station executable.
std::string ServiceCommandLine(std::string_view tool_path, std::string_view station_exe,
                               const LogLimits& limits);

// The help text.
std::string HelpText();

}  // namespace vsvc
