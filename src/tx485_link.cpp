// The serial transaction: open and close the port, and one request/answer exchange
// with its two-letter log codes (RW drain, SE/SW write, SO no answer, RE/RO read).
#include <algorithm>
#include <thread>

#include "log.h"
#include "tx485.h"

namespace {

constexpr std::chrono::milliseconds kWriteSpacing{100};  // from one write's end to the next

// The drain gives up after this long (or ten read time-outs, whichever is longer), so
// that a line which never falls quiet cannot hold the poll cycle for ever.
constexpr std::chrono::seconds kDrainMinBound{1};
constexpr int kDrainBoundInReadTimeouts = 10;

// The fraction of v / 10^prec without trailing zeros ("" when it is zero); v becomes
// the whole part.
std::string FractionText(uint64_t* v, int prec) {
  std::string digits;
  bool nonZeroSeen = false;
  for (int i = 0; i < prec; ++i) {
    char d = static_cast<char>('0' + *v % 10);
    nonZeroSeen = nonZeroSeen || d != '0';
    if (nonZeroSeen) digits.insert(digits.begin(), d);
    *v /= 10;
  }
  return nonZeroSeen ? "." + digits : "";
}

}  // namespace

std::string DurationText(int64_t ns) {
  if (ns == 0) return "0s";
  const bool negative = ns < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string text;
  if (u < 1000000000) {  // below one second: ns, µs or ms with decimals
    const char* unit = u < 1000 ? "ns" : u < 1000000 ? "µs" : "ms";
    int prec = u < 1000 ? 0 : u < 1000000 ? 3 : 6;
    std::string frac = FractionText(&u, prec);
    text = std::to_string(u) + frac + unit;
  } else {
    std::string frac = FractionText(&u, 9);  // u: whole seconds
    text = std::to_string(u % 60) + frac + "s";
    u /= 60;  // whole minutes
    if (u > 0) {
      text = std::to_string(u % 60) + "m" + text;
      u /= 60;  // whole hours
      if (u > 0) text = std::to_string(u) + "h" + text;
    }
  }
  return negative ? "-" + text : text;
}

Tx485::Tx485(const Cfg& conf) : conf_(conf) {
  com.Name = conf.Com;
  com.Baud = conf.Baud;
  com.ReadTimeout = static_cast<int64_t>(conf.Timeout) * 1000000;
}

void Tx485::ClosePort() {
  if (!sp) return;
  sp->Close();
  sp.reset();
}

MaybeError Tx485::OpenPort() {
  ClosePort();
  platform::OpenResult opened = platform::OpenSerialPort({com.Name, com.Baud, com.ReadTimeout});
  if (opened.err) return Error{"Open[" + com.Name + "]Err:" + opened.err->text};
  sp = std::move(opened.port);
  LOGF("Open:{},{},{}\n", com.Name, com.Baud, DurationText(com.ReadTimeout));
  return std::nullopt;
}

namespace {

// How long a drain may go on: no further read starts once this much time has passed
// since the drain began (the read under way still runs to its own time-out).
std::chrono::nanoseconds DrainBound(int64_t readTimeoutNs) {
  const std::chrono::nanoseconds tenReads{readTimeoutNs * kDrainBoundInReadTimeouts};
  return std::max<std::chrono::nanoseconds>(kDrainMinBound, tenReads);
}

// Throws away what the line has left in the input, for at most `bound`. Returns true
// when a drain read failed because the device is gone; other failures end the drain
// without a word.
bool Drain(platform::SerialPort* port, size_t bufLen, std::chrono::nanoseconds bound) {
  const auto start = std::chrono::steady_clock::now();
  Bytes buf(bufLen);
  for (;;) {
    platform::IoResult r = port->Read(buf);
    if (r.err) return r.err->deviceGone;
    if (r.count == 0) return false;
    LOGF("RW:干扰数据:{}\n", ToHex(ByteView(buf).first(r.count)));
    if (std::chrono::steady_clock::now() - start >= bound) return false;  // noisy line
  }
}

}  // namespace

Tx485::SendRecvResult Tx485::SendRecv(ByteView req, int resLen) {
  std::lock_guard lock(lck);
  platform::SerialPort* port = sp.get();
  if (port == nullptr) return {{}, Error{"串口未打开:" + com.Name}};  // port not open

  const size_t bufLen = resLen > 0 ? 2 * static_cast<size_t>(resLen) : 0;
  bool deviceGone = resLen > 0 && Drain(port, bufLen, DrainBound(com.ReadTimeout));

  // Spacing: a full 100 ms when the last write returned less than 100 ms ago (or the
  // clock reads earlier than it). The zero time means no write yet.
  if (tmLastWrite != Clock::time_point{}) {
    Clock::duration since = Clock::now() - tmLastWrite;
    if (since < kWriteSpacing) std::this_thread::sleep_for(kWriteSpacing);
  }

  const std::string reqHex = ToHex(req);
  platform::IoResult w = port->WriteAll(req);
  tmLastWrite = Clock::now();
  if (w.err) {
    LOGF("SE:发送错误:{},{},{}\n", w.count, reqHex, w.err->text);
  } else if (w.count != req.size()) {
    LOGF("SW:发送不完整:{},{}\n", w.count, reqHex);
  }

  if (resLen <= 0) {
    LOGF("SO:{}:{}", com.Name, reqHex);
    return {};
  }

  Bytes buf(bufLen);
  platform::IoResult r = port->Read(buf);
  tmLastRead = Clock::now();
  SendRecvResult out;
  if (r.err) {
    LOGF("RE:{}={}/{},{}\n", reqHex, r.count, resLen, r.err->text);
    deviceGone = deviceGone || r.err->deviceGone;
    out.err = std::move(r.err);
  } else {
    buf.resize(r.count);
    LOGF("RO:{}={}/{},{}\n", reqHex, r.count, resLen, ToHex(buf));
    out.res = std::move(buf);
  }

  // An unplugged adapter does not come back through this descriptor: give the port up
  // so that the next cycle selects (re-opens or searches) the port again.
  if (deviceGone) {
    LOGF("Close:{},device gone, port selection runs again next cycle:{}\n", com.Name,
         out.err ? out.err->text : std::string("drain"));
    ClosePort();
  }
  return out;
}
