// The Redis URL parser and the password unscrambling. A URL's error text never repeats
// its password, and unscrambling inverts scrambling.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>

#include "funcs.h"
#include "fuzz/fuzz_support.h"
#include "rdsc.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceLog();
  return 0;
}

static size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint8_t key = in.ConsumeIntegral<uint8_t>();
  const std::string head = in.ConsumeRandomLengthString(32);  // "redis://user" and the like
  const std::string password = in.ConsumeRandomLengthString(32);
  const std::string tail = in.ConsumeRemainingBytesAsString();  // "host:port/db" and the like

  // The text as a whole URL, and with the password placed in its user info.
  ParsedRedisUrl whole = ParseRedisUrl(tail);
  if (!whole.err) fuzz::Check(!whole.opt.host.empty() && !whole.opt.port.empty(), "host and port");

  const std::string url = head + ":" + password + "@" + tail;
  const ParsedRedisUrl r = ParseRedisUrl(url);
  // A password that cannot cut the URL elsewhere and appears nowhere else in it. It holds
  // a byte outside ASCII, so the error's own English words cannot contain it by chance.
  const bool distinct = password.size() >= 4 &&
                        std::any_of(password.begin(), password.end(),
                                    [](char c) { return static_cast<uint8_t>(c) >= 0x80; }) &&
                        password.find_first_of("/?#@%:[]") == std::string::npos &&
                        (head + tail).find(password) == std::string::npos &&
                        url.find(password) == url.rfind(password);
  if (r.err && distinct) {
    // The quoted URL's escapes can spell the password by chance (a byte 0x84 shown as
    // "\x84" before "℄" holds the password "84℄"): it may appear no more often than in
    // the error for the same URL with a harmless password.
    const ParsedRedisUrl ref =
        ParseRedisUrl(head + ":" + std::string(password.size(), 'z') + "@" + tail);
    fuzz::Check(Occurrences(*r.err, password) <= Occurrences(ref.err.value_or(""), password),
                "the error text hides the password", *r.err);
  }
  if (!r.err) {
    fuzz::Check(r.opt.tls == (r.opt.serverName == r.opt.host && r.opt.tls), "TLS names the host");
    const DecryptResult plain = SimpleDecrypt(r.opt.password, key);
    if (!plain.err)
      fuzz::Check(plain.text.size() * 2 == r.opt.password.size(), "two digits a byte");
  }

  const DecryptResult d = SimpleDecrypt(tail, key);
  if (d.err) fuzz::Check(d.text.empty(), "no text on a decoding error");
  const std::string scrambled = SimpleEncrypt(password, key);
  const DecryptResult back = SimpleDecrypt(scrambled, key);
  fuzz::Check(!back.err && back.text == password, "unscrambling inverts scrambling", scrambled);
  return 0;
}
