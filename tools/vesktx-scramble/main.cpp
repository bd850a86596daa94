// vesktx-scramble: prints the scrambled form of a password read from standard input, for
// the password part of the Redis URL in the configuration. Usage:
//   printf '%s' 'secret' | vesktx-scramble      (or type it and press Enter)
// One trailing line break (LF or CRLF) is not part of the password.
#include <iostream>
#include <iterator>
#include <string>

#include "funcs.h"

int main() {
  std::string password((std::istreambuf_iterator<char>(std::cin)),
                       std::istreambuf_iterator<char>());
  if (password.ends_with('\n')) password.pop_back();
  if (password.ends_with('\r')) password.pop_back();
  if (password.empty()) {
    std::cerr << "vesktx-scramble: no password on standard input\n";
    return 2;
  }
  std::cout << SimpleEncrypt(password, kScrambleKey) << "\n";
  return 0;
}
