// The correction formulas: any text is a formula (unknown items do nothing), and a formula
// is its items applied left to right, so joining two formulas composes them.
#include <fuzzer/FuzzedDataProvider.h>

#include "funcs.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int32_t x = in.ConsumeIntegral<int32_t>();
  const std::string first = in.ConsumeRandomLengthString(64);
  const std::string second = in.ConsumeRemainingBytesAsString();

  fuzz::Check(calc(x, "") == x, "the empty formula keeps the value");
  const int32_t joined = calc(x, first + "," + second);
  fuzz::Check(joined == calc(calc(x, first), second), "joined formulas compose",
              first + "," + second);
  const int32_t divisor = static_cast<int32_t>(second.size() % 7) - 3;
  fuzz::Check(WrapDiv(x, 0) == x, "a zero divisor keeps the value");
  if (divisor != 0 && !(x == INT32_MIN && divisor == -1)) {
    fuzz::Check(WrapDiv(x, divisor) == x / divisor, "division truncates toward zero");
  }
  return 0;
}
