/*
 * Parses and checks what the Windows service tool decides without calling Windows: the command
 * line into an Invocation, log sizes and counts, station codes from paths, service names or
 * installer properties, the restart policy, Windows argument quoting and the backup text of a
 * service's settings. ServiceCommandLine writes a "run" line that ParseCommandLine reads back,
 * sizes in plain bytes. ParseSavedService reads the text FormatSavedService writes, in any line
 * order. RestartPause holds the only changing state, its last pause, per object.
 */
#include "supervise.h"

#include <algorithm>
#include <charconv>

namespace vsvc {
namespace {

// Bound of ParseSize, 2^40 bytes.
constexpr std::uint64_t kMaxSize = 1ull << 40;  // 1 TiB
// Bound of ParseCount and so of --log-files.
constexpr int kMaxFiles = 1000;

std::string_view FileName(std::string_view path) {
  // Either slash ends a folder, so Windows and POSIX paths both work: "C:\st\x-1.exe" gives
  // "x-1.exe".
  const auto slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool IsCodeChar(char c) {
  // Bytes from 0x80 up pass unchecked, so non-ASCII letters in UTF-8 are let through; blanks,
  // quotes, slashes, colons and control characters are not.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '_' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
}

// A code that can name a service and a log file: no separators, quotes or blanks.
bool UsableCode(std::string_view code) {
  return !code.empty() && code.size() <= 200 && std::all_of(code.begin(), code.end(), IsCodeChar);
}

std::optional<int> ParseCount(std::string_view text) {
  int n = 0;
  // from_chars refuses "+", blanks and trailing text; "0" and "1001" fall outside 1..1000.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > kMaxFiles) {
    return std::nullopt;
  }
  return n;
}

std::optional<Command> CommandOf(std::string_view word) {
  // Words match exactly, case included, so "Install" is unknown.
  if (word == "install") return Command::kInstall;
  if (word == "uninstall") return Command::kUninstall;
  if (word == "start") return Command::kStart;
  if (word == "stop") return Command::kStop;
  if (word == "status") return Command::kStatus;
  if (word == "run") return Command::kRun;
  if (word == "add-station") return Command::kAddStation;
  if (word == "remove-station") return Command::kRemoveStation;
  if (word == "undo-add-station") return Command::kUndoAddStation;
  if (word == "commit-station") return Command::kCommitStation;
  if (word == "--help" || word == "-h" || word == "help" || word == "/?") return Command::kHelp;
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> ParseSize(std::string_view text) {
  std::uint64_t unit = 1;
  // One trailing K, M or G in either case sets the unit and is cut off; any other last character
  // stays for from_chars, which refuses letters.
  if (!text.empty()) {
    switch (text.back()) {
      case 'k':
      case 'K':
        unit = 1024;
        break;
      case 'm':
      case 'M':
        unit = 1024 * 1024;
        break;
      case 'g':
      case 'G':
        unit = 1024 * 1024 * 1024;
        break;
      default:
        break;
    }
    if (unit != 1) text.remove_suffix(1);
  }
  std::uint64_t n = 0;
  // from_chars on an unsigned type takes no sign, so "-5" is refused; "K" alone leaves empty text,
  // also refused.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n == 0 ||
      n > kMaxSize / unit) {
    return std::nullopt;
  }
  return n * unit;
}

std::optional<Invocation> ParseCommandLine(const std::vector<std::string>& args, std::string* err) {
  Invocation inv;
  // No arguments: the default command, help.
  if (args.empty()) return inv;  // help
  const auto command = CommandOf(args[0]);
  if (!command) {
    *err = "unknown command \"" + args[0] + "\"";
    return std::nullopt;
  }
  inv.command = *command;
  // Help ignores any words after it.
  if (inv.command == Command::kHelp) return inv;
  // Only these three commands take --log-size and --log-files; for the others those words reach
  // the unknown-option check.
  const bool takes_limits = inv.command == Command::kInstall || inv.command == Command::kRun ||
                            inv.command == Command::kAddStation;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // --config and --no-backup exist only for add-station; the value is the next word, even one
    // starting with "-".
    if (inv.command == Command::kAddStation && a == "--config") {
      if (i + 1 == args.size() || args[i + 1].empty()) {
        *err = "--config needs the path of a prepared .ini";
        return std::nullopt;
      }
      inv.config = args[++i];
    } else if (inv.command == Command::kAddStation && a == "--no-backup") {
      inv.backup = false;
    } else if (takes_limits && (a == "--log-size" || a == "--log-files")) {
      if (i + 1 == args.size()) {
        *err = a + " needs a value";
        return std::nullopt;
      }
      const std::string& v = args[++i];
      if (a == "--log-size") {
        const auto size = ParseSize(v);
        if (!size) {
          *err = "--log-size: not a size (bytes, or with K, M or G): \"" + v + "\"";
          return std::nullopt;
        }
        inv.limits.size = *size;
      } else {
        const auto files = ParseCount(v);
        if (!files) {
          *err = "--log-files: not a count from 1 to 1000: \"" + v + "\"";
          return std::nullopt;
        }
        inv.limits.files = *files;
      }
    } else if (a.size() > 1 && a[0] == '-' && a.find_first_of("\\/:") == std::string::npos) {
      *err = "unknown option \"" + a + "\"";
      return std::nullopt;
    } else if (inv.target.empty()) {
      inv.target = a;
    } else {
      *err = "one station only; also given: \"" + a + "\"";
      return std::nullopt;
    }
  }
  // Every command but help needs a target.
  if (inv.target.empty()) {
    *err = args[0] + " needs a station executable";
    return std::nullopt;
  }
  return inv;
}

std::optional<std::string> StationCodeOfPath(std::string_view path) {
  std::string_view base = FileName(path);
  // Only the last extension is dropped: "a-1.b.exe" gives "a-1.b" and the code "1.b".
  if (const auto dot = base.rfind('.'); dot != std::string_view::npos) base = base.substr(0, dot);
  const auto dash = base.find('-');
  // The code follows the first dash: "x-1001.exe" gives "1001", "a-b-c.exe" gives "b-c"; "-1.exe"
  // and a name without a dash give nothing.
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  std::string code(base.substr(dash + 1));
  // An empty code, as from "x-.exe", or one a service or file name cannot hold is refused.
  if (!UsableCode(code)) return std::nullopt;
  return code;
}

std::optional<std::string> StationCodeOfArgument(std::string_view arg) {
  // A slash or an ".exe"/".EXE" ending marks a path; ".exe" by itself is too short and is read as
  // a bare code.
  if (arg.find_first_of("\\/") != std::string_view::npos ||
      (arg.size() > 4 && (arg.ends_with(".exe") || arg.ends_with(".EXE")))) {
    return StationCodeOfPath(arg);
  }
  // The service-name prefix is stripped, so "vesktx-1001" and "1001" give the same code.
  if (arg.starts_with("vesktx-")) arg.remove_prefix(7);
  if (!UsableCode(arg)) return std::nullopt;
  return std::string(arg);
}

std::optional<std::string> StationCodeProblem(std::string_view code) {
  if (code.empty()) return "the station code is empty";
  if (code.size() > 200) return "the station code is longer than 200 bytes";
  // The checks run in order and the first bad byte is the one reported: for "a b" the message
  // names the space.
  const auto bad = std::find_if_not(code.begin(), code.end(), IsCodeChar);
  if (bad != code.end()) {
    const auto c = static_cast<unsigned char>(*bad);
    // Printable ASCII is quoted in the message; anything else here is a control character or DEL,
    // since bytes from 0x80 up pass IsCodeChar.
    return c >= 0x20 && c < 0x7f
               ? "the station code holds \"" + std::string(1, *bad) +
                     "\", which a file or service name cannot hold (letters, digits, - _ . only)"
               : "the station code holds a control character";
  }
  // "." and ".." pass the character check but name folders.
  if (code == "." || code == "..")
    return "the station code \"" + std::string(code) + "\" names a folder";
  return std::nullopt;
}

std::optional<std::string> InstallerSettingsProblem(std::string_view station,
                                                    std::string_view config, bool config_exists) {
  if (station.empty()) {
    // No station means programs only, so a config would have no station to go to.
    if (!config.empty()) return "CONFIG is given without STATION: which station is it for?";
    return std::nullopt;
  }
  // The station is checked before the config; whether the config exists is the caller's answer,
  // passed in.
  if (auto problem = StationCodeProblem(station)) return "STATION: " + *problem;
  if (!config.empty() && !config_exists) {
    return "CONFIG: there is no file " + std::string(config);
  }
  return std::nullopt;
}

std::string ServiceName(std::string_view code) {
  return "vesktx-" + std::string(code);
}

std::string DisplayName(std::string_view code) {
  return "vesktx station " + std::string(code);
}

bool IsStartupRefusal(std::uint32_t status, std::chrono::steady_clock::duration ran) {
  // The window is strict: status 1 after exactly 15 s counts as an outside end and the station is
  // restarted.
  return ran < kStartupWindow && (status == 0 || status == 1 || status == 2 || status == 100);
}

std::string RefusalReason(std::uint32_t status) {
  switch (status) {
    case 0:
      return "the Redis URL of the configuration is invalid (or -v/-temp was given)";
    case 1:
      return "the unit counts of the configuration do not match (jzs, jzkg, jzpl)";
    case 2:
      return "the command line was refused";
    case 100:
      return "the configuration file is missing (a template was written in its place)";
    default:
      // Any status IsStartupRefusal does not pass gets this fallback.
      return "it ended by itself";
  }
}

std::chrono::seconds RestartPause::Next(std::chrono::steady_clock::duration ran) {
  using std::chrono::seconds;
  // The first call, and any after a run of at least a minute, give 1 s; shorter runs double the
  // last pause up to 60 s: 1, 2, 4, 8, 16, 32, 60, 60.
  if (last_ == seconds(0) || ran >= std::chrono::minutes(1)) {
    last_ = seconds(1);
  } else {
    last_ = std::min(last_ * 2, seconds(60));
  }
  return last_;
}

std::string QuoteWindowsArg(std::string_view arg) {
  // A non-empty word without blanks or quotes is returned as is; an empty one becomes a pair of
  // quotes.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  // Backslashes are counted, not copied, since their meaning depends on what follows: a\"b becomes
  // "a\\\"b".
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are escaped, the quote too; elsewhere they are literal.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');  // before the closing quote
  out += '"';
  return out;
}

std::string ServiceCommandLine(std::string_view tool_path, std::string_view station_exe,
                               const LogLimits& limits) {
  // Sizes go out in plain bytes, which ParseSize reads back without a suffix, and "run" is one of
  // the commands that take the limits, so this line parses again.
  return QuoteWindowsArg(tool_path) + " run --log-size " + std::to_string(limits.size) +
         " --log-files " + std::to_string(limits.files) + " " + QuoteWindowsArg(station_exe);
}

std::string FormatSavedService(const SavedService& saved) {
  // Fixed order, each line ending in a line feed, as ParseSavedService requires of every line.
  return "start=" + std::to_string(saved.start_type) + "\nrunning=" + (saved.running ? "1" : "0") +
         "\ndisplay=" + saved.display + "\ncommand=" + saved.command + "\n";
}

std::optional<SavedService> ParseSavedService(std::string_view text) {
  SavedService saved;
  bool start = false, running = false, display = false, command = false;
  // Lines may come in any order; each key is accepted once.
  while (!text.empty()) {
    const auto end = text.find('\n');
    // Text not ending in a line feed is refused, so a cut-off backup is not read.
    if (end == std::string_view::npos) return std::nullopt;  // every line ends
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    // The key ends at the first "=", so a display name or command holding "=" keeps all of it.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "start" && !start) {
      start = true;
      const auto [p, ec] =
          std::from_chars(value.data(), value.data() + value.size(), saved.start_type);
      // from_chars also refuses a sign and values beyond 32 bits; only 2, 3 and 4 pass.
      if (ec != std::errc() || p != value.data() + value.size() || saved.start_type < 2 ||
          saved.start_type > 4) {
        return std::nullopt;
      }
    } else if (key == "running" && !running && (value == "0" || value == "1")) {
      running = true;
      saved.running = value == "1";
    } else if (key == "display" && !display) {
      display = true;
      saved.display = value;
    } else if (key == "command" && !command && !value.empty()) {
      command = true;
      saved.command = value;
    } else {
      // A duplicate or unknown key, a running value other than 0 or 1, or an empty command lands
      // here.
      return std::nullopt;
    }
  }
  // Empty text passes the loop and is refused here, as is text missing any key.
  if (!start || !running || !display || !command) return std::nullopt;
  return saved;
}

std::string HelpText() {
  // The numbers in this text (10M, 10 files, 1 s up to 1 min, 15 s, statuses 0, 1, 2 and 100)
  // match LogLimits, RestartPause, kStartupWindow and IsStartupRefusal; changing one means
  // changing the text too.
  return R"(vesktx-service: runs a vesktx station as a Windows service.

Usage:
  vesktx-service install STATION.exe [--log-size SIZE] [--log-files N]
  vesktx-service uninstall|start|stop|status STATION
  vesktx-service add-station STATION.exe [--config FILE.ini] [--no-backup]
                             [--log-size SIZE] [--log-files N]
  vesktx-service remove-station|undo-add-station|commit-station STATION.exe
  vesktx-service --help

STATION.exe is the station's executable, e.g. C:\st\vesktx-1001.exe; its configuration
C:\st\vesktx-1001.exe.ini must exist. For the other commands STATION is that path, the
service name vesktx-1001 or the station code 1001.

install    registers the service vesktx-<code> ("vesktx station <code>"): started
           automatically with Windows, restarted by Windows if it fails. It refuses, and
           changes nothing, when the executable or its .ini is missing, the file name
           holds no station code (vesktx-<code>.exe), or the service exists already.
uninstall  stops the service if it runs and removes it.
start      starts the service and waits until it runs (or stopped).
stop       stops the service; the station is ended at once.
status     shows the state, the process, the last exit status and the command line.
           Exit status 0 when it runs, 3 when it is stopped.

The station commands are what the MSI package runs (as administrator):
add-station     makes the station folder (only SYSTEM and administrators may use it),
                copies vesktx.exe from beside vesktx-service.exe to STATION.exe (a
                running service is stopped for that), copies FILE.ini to STATION.exe.ini
                or keeps an existing .ini or writes the template, and installs the service
                or points the existing one at this vesktx-service.exe. With a
                configuration other than the template the service starts automatically
                and is started now; on the template it is left for manual start. It
                refuses and changes nothing for a bad station code or a missing FILE.ini.
                First it keeps the station as it was in STATION.exe.before\ (the
                service's settings and state, copies of the program and the .ini);
                --no-backup skips that.
undo-add-station  puts back what STATION.exe.before\ holds: the service as it was (or
                none, if add-station made it), the program and the .ini as they were (or
                none); then deletes the backup. Without a backup it changes nothing.
commit-station  deletes the backup STATION.exe.before\.
remove-station  removes the service, STATION.exe and a backup; the .ini and the logs are
                kept.

The service runs the station without a console window and writes its output to
<folder of the station>\logs\vesktx-<code>.log, rotated by size: the current file and
N-1 older ones (.1 the newest), each at most SIZE.
  --log-size SIZE   bytes per file, with K, M or G (default 10M)
  --log-files N     number of files, current one included (default 10)
A station that ends unexpectedly is started again after 1 s, 2 s, 4 s ... up to 1 min.
A station that refuses to start (ends within 15 s with exit status 0: invalid Redis URL,
1: unit counts do not match, 2: command line, 100: configuration missing) is not
restarted: the service stops with that status as its service-specific exit code and says
why in the log.

Exit status: 0 done, 1 refused or failed, 2 wrong command line.
)";
}

}  // namespace vsvc
