// The command-line parser on arbitrary argument lists (arguments separated by NUL bytes).
#include "flags.h"
#include "fuzz/fuzz_support.h"

// NUL bytes split the input into arguments, after the fixed program name "vesktx" that the usage
// check below expects. Two NULs in a row give an empty argument.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = {"vesktx"};
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  // The text after the last NUL is an argument even when empty, so "a\0" gives {"vesktx", "a",
  // ""}. Empty input gives no argument at all.
  if (size > 0) args.push_back(std::move(cur));

  const FlagResult r = ParseFlags(args);
  if (r.exitStatus) {
    fuzz::Check(*r.exitStatus == 2, "a refused command line ends with status 2");
    fuzz::Check(r.stderrText.find(FlagUsage("vesktx")) != std::string::npos,
                "a refused command line shows the usage", r.stderrText);
  } else {
    fuzz::Check(r.stderrText.empty(), "an accepted command line writes nothing to stderr");
  }
  return 0;
}
