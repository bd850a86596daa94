// The command line of vesktx: options -temp (a file name) and -v (a boolean).
// Parsing is a pure function so every accepted and refused form can be checked from a
// table; main prints what the result says and ends the process when it asks for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct FlagResult {
  std::string temp;  // -temp: file name for the configuration template; empty: none
  bool v = false;    // -v: show the program title and stop
  // Set when the process must end: 2 for a wrong command line or a help request.
  std::optional<int> exitStatus;
  // What goes to standard error before ending: the error line (if any) and the usage text.
  std::string stderrText;
};

// The usage text; prog is the program path as it was invoked (argv[0]).
std::string FlagUsage(const std::string& prog);

// args[0] is the program path, the rest the arguments. Options are read in order with
// one or two minus signs, "=value" in the same argument, or (for -temp) the next
// argument as value; reading stops at the first non-option, a lone "-", or after "--".
// An option given twice keeps the last value.
FlagResult ParseFlags(const std::vector<std::string>& args);
