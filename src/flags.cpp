/*
 * Parses the command line into a FlagResult without printing or exiting. Options are read left to
 * right: -temp takes its value from "=value" or from the next argument, and -v is a boolean. Every
 * refusal returns status 2 with the usage text in stderrText.
 */
#include "flags.h"

#include <string_view>

#include <fmt/format.h>

#include "quote.h"

namespace {

constexpr int kBadCommandLine = 2;

// Accepts fewer words than ParseCfgBool: "yes", "on" and their forms are refused here.
std::optional<bool> ParseBoolWord(std::string_view w) {
  if (w == "1" || w == "t" || w == "T" || w == "TRUE" || w == "true" || w == "True") return true;
  if (w == "0" || w == "f" || w == "F" || w == "FALSE" || w == "false" || w == "False")
    return false;
  return std::nullopt;
}

// A refused command line: the error line (none for a help request), then the usage text.
FlagResult Refuse(const std::string& prog, const std::string& line) {
  FlagResult r;
  r.exitStatus = kBadCommandLine;
  if (!line.empty()) r.stderrText = line + "\n";
  r.stderrText += FlagUsage(prog);
  return r;
}

}  // namespace

std::string FlagUsage(const std::string& prog) {
  return fmt::format(
      "Usage of {}:\n"
      "  -temp string\n"
      "    \t创建ini配置模板文件\n"
      "  -v\t查看程序版本号\n",
      prog);
}

FlagResult ParseFlags(const std::vector<std::string>& args) {
  const std::string prog = args.empty() ? std::string() : args[0];
  FlagResult result;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Example: "--temp=a.ini", "-temp a.ini" and "-temp=a.ini" all set temp to "a.ini". "-v false"
    // sets v and stops reading at "false", while "-v=false" clears v.
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option, or a lone "-"
    size_t minuses = arg[1] == '-' ? 2 : 1;
    if (minuses == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string name = arg.substr(minuses);
    // Refuses forms such as "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Refuse(prog, "bad flag syntax: " + arg);
    }
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "temp") {
      if (!value) {
        if (i + 1 >= args.size()) return Refuse(prog, "flag needs an argument: -temp");
        value = args[++i];
      }
      result.temp = *value;
    } else if (name == "v") {
      if (!value) {
        result.v = true;
        continue;
      }
      std::optional<bool> b = ParseBoolWord(*value);
      if (!b) {
        return Refuse(prog,
                      fmt::format("invalid boolean value {} for -v: parse error", Quote(*value)));
      }
      result.v = *b;
    } else if (name == "h" || name == "help") {
      // -h and -help refuse with the usage text but no error line, as an empty line adds nothing
      // in Refuse.
      return Refuse(prog, "");
    } else {
      return Refuse(prog, "flag provided but not defined: -" + name);
    }
  }
  return result;
}
