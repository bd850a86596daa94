// ctrlsim: plays the unit controller on a new pseudo-terminal (or a given serial device)
// so that the service can be commissioned, demonstrated and tested without hardware.
#include <atomic>
#include <bit>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "ctrlsim_line.h"
#include "ctrlsim_model.h"
#include "func_ieee754.h"
#include "platform/serial_port.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The signal handler sets this and Serve checks it on each loop pass. Being atomic, the handler's
// store is seen by the loop, which notices it within one read time-out.
std::atomic<bool> stopRequested{false};
void OnSignal(int) {
  stopRequested = true;
}

const char kUsage[] =
    R"(Usage: ctrlsim [options]
Plays the unit controller of a heating substation on a serial line: answers the probe
0xF0, the fixed read 0x70 and Modbus RTU reads (functions 3 and 4).
Without --device (Linux only) it creates a pseudo-terminal pair and prints the path of its slave side
(the port to configure in the service) as the first line on standard output.

  --units N            units the controller runs (default 1)
  --report-units N     unit count it claims in the probe and fixed-read answers
                       (default: --units; another value simulates a wrong unit count)
  --delay MS           wait MS milliseconds before each answer (default 0)
  --stray-before HEX   bytes sent in front of every answer, e.g. 00ff
  --stray-after HEX    bytes sent after every answer
  --noise MS           send one random byte every MS milliseconds while idle
  --noise-for MS       stop the noise MS milliseconds after the start (default: never)
  --silent             receive but never answer
  --no-probe           ignore the probe 0xF0 (answer everything else)
  --corrupt-crc        send Modbus answers with a wrong CRC
  --slave ADDR         answer Modbus reads for slave ADDR (repeatable)
  --reg ADDR:REG=V     register REG of slave ADDR holds V (0..65535, or -32768..-1);
                       unset registers read 0; the slave is enabled too
  --float ADDR:REG=X   registers REG and REG+1 hold the single-precision float X
  --alarm BITS         alarm byte of the fixed-read answer (default 0)
  --device PATH        play on this serial device instead of a pseudo-terminal
  --baud N             line speed with --device (default 9600)
  --link PATH          make PATH a symbolic link to the pseudo-terminal (replacing
                       an existing link; removed at exit when it still points here)
  --seed N             seed of the noise bytes (default 1)
  --quiet              no trace of requests and answers on standard error
  --help               this text
Stops on SIGINT or SIGTERM, or when the device goes away.
)";

// A device port reads with one fixed time-out, so on a device a request ends after this
// much silence. Not shorter: under Wine, serial reads whose total time-out is a few
// milliseconds lose the bytes arriving as the time-out ends, and the port then stays
// deaf (20 ms failed within a few requests; 50 ms answered all of 160 in a row).
constexpr int64_t kDeviceReadTimeoutNs = 50'000'000;

// Ignores the time-out Serve asks for. The port was opened with kDeviceReadTimeoutNs, so on a
// device both the idle wait and the end-of-request gap are 50 ms, not the gap derived from the
// baud rate.
class DeviceLine final : public Line {
 public:
  explicit DeviceLine(std::unique_ptr<platform::SerialPort> port) : port_(std::move(port)) {}
  platform::IoResult Read(std::span<uint8_t> buf, std::chrono::nanoseconds) override {
    return port_->Read(buf);
  }
  platform::IoResult Write(ByteView data) override { return port_->WriteAll(data); }

 private:
  std::unique_ptr<platform::SerialPort> port_;
};

// An empty device selects the pseudo-terminal, and link is used only then.
struct Args {
  CtrlSimOptions sim;
  std::string device;
  int baud = 9600;
  std::string link;
  unsigned seed = 1;
  bool quiet = false;
  int noiseForMs = 0;  // the noise ends this long after the start; 0: it never ends
};

// Exit status 2 marks a command-line error. Run-time failures return 1, and --help exits with 0.
[[noreturn]] void Usage(const std::string& problem) {
  std::cerr << "ctrlsim: " << problem << "\n" << kUsage;
  std::exit(2);
}

// Base 0 accepts decimal, 0x hex and leading-0 octal ("010" is 8). Empty text, trailing characters
// ("12ms") and out-of-range text all end in Usage. Callers narrow the long with static_cast, so
// --slave 300 becomes address 44 and --reg value -1 becomes 65535.
long Number(const std::string& opt, const std::string& text) {
  try {
    size_t used = 0;
    long v = std::stol(text, &used, 0);
    if (used == text.size()) return v;
  } catch (...) {
  }
  // Reached both after an exception and after a parse that stopped before the end of the text.
  Usage(opt + ": not a number: " + text);
}

Bytes HexBytes(const std::string& opt, const std::string& text) {
  Bytes b;
  if (!HexDecodeStrict(text, &b)) Usage(opt + ": not hex bytes: " + text);
  return b;
}

// "ADDR:REG=VALUE" into its three parts.
void SplitRegister(const std::string& opt, const std::string& text, uint8_t* addr, uint16_t* reg,
                   std::string* value) {
  // Uses the first ':' and the first '='. An '=' before the ':' is rejected, so "1:16=5" gives
  // addr 1, reg 16 and value "5", while "1=2:3" fails. An empty ADDR or REG fails in Number, and
  // the value text is checked by the caller.
  size_t colon = text.find(':');
  size_t eq = text.find('=');
  if (colon == std::string::npos || eq == std::string::npos || eq < colon) {
    Usage(opt + ": expected ADDR:REG=VALUE, got " + text);
  }
  *addr = static_cast<uint8_t>(Number(opt, text.substr(0, colon)));
  *reg = static_cast<uint16_t>(Number(opt, text.substr(colon + 1, eq - colon - 1)));
  *value = text.substr(eq + 1);
}

// Word order is high first: the IEEE-754 bit pattern's top 16 bits go in REG and the low 16 in
// REG+1. For example, 1.0f (0x3F800000) gives REG=0x3F80 and REG+1=0x0000. REG 65535 wraps REG+1
// to 0.
void SetFloat(CtrlSimOptions* sim, uint8_t addr, uint16_t reg, float f) {
  uint32_t bits = std::bit_cast<uint32_t>(f);
  sim->registers[{addr, reg}] = static_cast<uint16_t>(bits >> 16);
  sim->registers[{addr, static_cast<uint16_t>(reg + 1)}] = static_cast<uint16_t>(bits & 0xFFFF);
}

// A repeated option overwrites the earlier value. The exceptions are --slave, --reg and --float,
// which accumulate, though a repeated register keeps its last value.
Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    // Advances i so the loop skips the consumed value. A following option such as "--units
    // --quiet" is therefore taken as the value and fails as a number.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(opt + " needs a value");
      return argv[++i];
    };
    if (opt == "--help" || opt == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (opt == "--units") {
      a.sim.units = static_cast<int>(Number(opt, value()));
    } else if (opt == "--report-units") {
      a.sim.reportUnits = static_cast<int>(Number(opt, value()));
    } else if (opt == "--delay") {
      a.sim.delayMs = static_cast<int>(Number(opt, value()));
    } else if (opt == "--stray-before") {
      a.sim.strayBefore = HexBytes(opt, value());
    } else if (opt == "--stray-after") {
      a.sim.strayAfter = HexBytes(opt, value());
    } else if (opt == "--noise") {
      a.sim.noiseMs = static_cast<int>(Number(opt, value()));
    } else if (opt == "--noise-for") {
      a.noiseForMs = static_cast<int>(Number(opt, value()));
    } else if (opt == "--silent") {
      a.sim.silent = true;
    } else if (opt == "--no-probe") {
      a.sim.noProbe = true;
    } else if (opt == "--corrupt-crc") {
      a.sim.corruptCrc = true;
    } else if (opt == "--slave") {
      a.sim.slaves.insert(static_cast<uint8_t>(Number(opt, value())));
    } else if (opt == "--reg" || opt == "--float") {
      uint8_t addr = 0;
      uint16_t reg = 0;
      std::string v;
      SplitRegister(opt, value(), &addr, &reg, &v);
      // The slave is enabled because ModbusAnswer answers only addresses in slaves, and an
      // unlisted slave's registers would never be served.
      a.sim.slaves.insert(addr);
      if (opt == "--reg") {
        a.sim.registers[{addr, reg}] = static_cast<uint16_t>(Number(opt, v));
      } else {
        // Unlike Number, stof accepts trailing characters ("1.5x" gives 1.5). It throws only when
        // no number can be read or the value is out of range.
        try {
          SetFloat(&a.sim, addr, reg, std::stof(v));
        } catch (...) {
          Usage(opt + ": not a number: " + v);
        }
      }
    } else if (opt == "--alarm") {
      a.sim.alarm = static_cast<uint8_t>(Number(opt, value()));
    } else if (opt == "--device") {
      a.device = value();
    } else if (opt == "--baud") {
      a.baud = static_cast<int>(Number(opt, value()));
    } else if (opt == "--link") {
      a.link = value();
    } else if (opt == "--seed") {
      a.seed = static_cast<unsigned>(Number(opt, value()));
    } else if (opt == "--quiet") {
      a.quiet = true;
    } else {
      Usage("unknown option " + opt);
    }
  }
  return a;
}

// Points link at target through a temporary link and a rename (atomic replacement).
bool PlaceLink(const std::string& link, const std::string& target) {
  // The link is created under a temporary name and renamed over the old one, so an existing link
  // is replaced in one step and a client never finds it missing. A leftover temporary is removed
  // first. That removal's error is ignored because create_symlink overwrites ec.
  std::error_code ec;
  fs::path tmp = link + ".ctrlsim-tmp";
  fs::remove(tmp, ec);
  fs::create_symlink(target, tmp, ec);
  if (!ec) fs::rename(tmp, link, ec);
  if (ec) std::cerr << "ctrlsim: link " << link << ": " << ec.message() << "\n";
  return !ec;
}

// Removes the link only while it still points at this run's slave path, so a link that another
// instance has since re-pointed stays. A failed read_symlink returns an empty path, which never
// matches target.
void RemoveLinkIfOurs(const std::string& link, const std::string& target) {
  std::error_code ec;
  if (fs::read_symlink(link, ec) == fs::path(target) && !ec) fs::remove(link, ec);
}

// Gathers bytes into frame until a read returns nothing, then treats frame as one request. Idle
// reads wait 20 ms so that stop requests and noise get checked. Once bytes have arrived, the
// shorter gap decides when the request has ended.
int Serve(Line& line, ControllerModel& model, const Args& a) {
  // A request ends after a pause of about four character times (at least 3 ms).
  const auto gap = std::chrono::microseconds(std::max<int64_t>(3000, 40'000'000 / a.baud));
  std::mt19937 rng(a.seed);
  const auto noiseEvery = std::chrono::milliseconds(model.options().noiseMs);
  // The first noise byte is due one interval after the start.
  Clock::time_point nextNoise = Clock::now() + noiseEvery;
  const Clock::time_point noiseEnd = a.noiseForMs > 0
                                         ? Clock::now() + std::chrono::milliseconds(a.noiseForMs)
                                         : Clock::time_point::max();
  Bytes frame;
  uint8_t buf[512];
  while (!stopRequested) {
    auto wait = frame.empty() ? std::chrono::microseconds(20000) : gap;
    platform::IoResult r = line.Read(buf, wait);
    // A read error, such as the device going away, ends the run with status 1 and drops any partly
    // gathered request.
    if (r.err) {
      std::cerr << "ctrlsim: " << r.err->text << "\n";
      return 1;
    }
    // The continue skips the noise check, so noise is never sent while a request is still
    // arriving.
    if (r.count > 0) {
      frame.insert(frame.end(), buf, buf + r.count);
      continue;
    }
    // An empty read after bytes means the line was quiet for the gap, so the request is complete.
    if (!frame.empty()) {
      std::string what;
      std::optional<Bytes> answer = model.Respond(frame, &what);
      // The pause happens only when there is an answer. Bytes that arrive during it stay unread
      // until the next pass, where they start the next frame.
      if (answer && model.options().delayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(model.options().delayMs));
      }
      if (answer) line.Write(*answer);
      if (!a.quiet) {
        std::cerr << "ctrlsim: " << what << " " << ToHex(frame) << " -> "
                  << (answer ? ToHex(*answer) : std::string("(no answer)")) << "\n";
      }
      // Clearing here makes the next read wait the idle 20 ms again.
      frame.clear();
    }
    // Noise goes out only after a quiet read, so there is at most one byte per pass, and a noiseMs
    // below the read time-out still gives about one byte per time-out. With noiseForMs 0, noiseEnd
    // is time_point::max and is never reached.
    if (noiseEvery.count() > 0 && Clock::now() >= nextNoise && Clock::now() < noiseEnd) {
      // The generator is seeded with --seed, so the same seed repeats the same noise bytes.
      const uint8_t noise[] = {static_cast<uint8_t>(rng() & 0xFF)};
      line.Write(noise);
      // The next due time is counted from this write, not from the previous due time, so a late
      // pass pushes later bytes back instead of sending a burst.
      nextNoise = Clock::now() + noiseEvery;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a = Parse(argc, argv);
  // Handlers are installed after Parse, whose errors exit at once with nothing to clean up.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  ControllerModel model(a.sim);

  std::unique_ptr<Line> line;
  std::string path;
  if (!a.device.empty()) {
    // The time-out given here is the one every DeviceLine read waits.
    platform::OpenResult opened =
        platform::OpenSerialPort({a.device, a.baud, kDeviceReadTimeoutNs});
    if (opened.err) {
      std::cerr << "ctrlsim: " << opened.err->text << "\n";
      return 1;
    }
    // The device path is what gets printed, so the first output line is the port in both modes.
    path = a.device;
    line = std::make_unique<DeviceLine>(std::move(opened.port));
  } else {
    std::string err;
    line = CreatePtyLine(&path, &err);
    if (!line) {
      std::cerr << "ctrlsim: " << err << "\n";
      return 1;
    }
  }
  // --link applies only to the pseudo-terminal and is ignored with --device. A failed link ends
  // the run before the path is printed, so a reader of the first line sees the output end instead.
  if (!a.link.empty() && a.device.empty() && !PlaceLink(a.link, path)) return 1;
  std::cout << path << std::endl;  // first line, flushed: the port to configure

  // Serve returns 0 after SIGINT or SIGTERM and 1 after a read error.
  int status = Serve(*line, model, a);
  // Runs after both kinds of Serve return, so the link is removed on a signal stop and on a lost
  // line alike.
  if (!a.link.empty() && a.device.empty()) RemoveLinkIfOurs(a.link, path);
  return status;
}
