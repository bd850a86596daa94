// hisfill: fills a station's history spool folder with N entries in the spool's own
// on-disk format (his_spool.h: segments of 720 entries named after their first seq, each
// entry made by the station's own EncodeHisEntry), as a station leaves it after N cycles
// without Redis. The records are a two-unit station's (about 600 bytes of JSON), one
// value (gw21) moving with the seq; the cycles are 5 s apart and end now. No `delivered`
// and no `run` file: the station makes its run id when it opens the folder.
//
//   hisfill --dir DIR [--entries N] [--last-ms MS]
//
// For the end-to-end tests and benchmarks of the history (tests/history/catchup.sh).
// Exit status 0 when the folder is filled, 1 when it cannot be written, 2 for a wrong
// command line. Portable code only: it is built for Windows too.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "his_spool.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kSegmentEntries = 720;  // as the station's spool: an hour per segment
constexpr int64_t kPeriodMs = 5000;

struct Options {
  std::string dir;
  uint64_t entries = 120960;  // 7 days of 5 s cycles
  std::optional<int64_t> lastMs;
};

template <class T>
std::optional<T> Number(std::string_view text) {
  T v{};
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<Options> ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view value = argv[++i];
    if (arg == "--dir") {
      o.dir = value;
    } else if (arg == "--entries") {
      const auto n = Number<uint64_t>(value);
      if (!n || *n == 0) return std::nullopt;
      o.entries = *n;
    } else if (arg == "--last-ms") {
      o.lastMs = Number<int64_t>(value);
      if (!o.lastMs) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (o.dir.empty()) return std::nullopt;
  return o;
}

// A two-unit station's record as its datagram carries it; gw21 follows the seq.
std::string Record(uint64_t seq) {
  return fmt::format(
      R"({{"TX70":"70000013881194=02200112044500520630001504390054052300220440005505240023040000)"
      R"(d2042c01f4010e01c2010300","bj21":0,"bj22":0,"com":"/dev/ttyUSB0","dl10":0,"dl21":300,)"
      R"("dl22":270,"dx21":1,"dx22":1,"fzdm":"HC","gw10":652,"gw21":{},"gw22":555,"gy10":45,)"
      R"("gy21":39,"gy22":40,"hw11":415,"hw12":412,"hw21":422,"hw22":423,"hy10":30,"hy21":23,)"
      R"("hy22":24,"jzs":2,"kg10":0,"kg21":1,"kg22":1,"ll10":1234,"ll21":500,"ll22":450,)"
      R"("now":"2026-12-16 03:56:04","pl10":0,"pl21":5000,"pl22":4500,)"
      R"("qdtm":"2026-12-16 03:56:04","sw":120}})",
      500 + seq % 100);
}

bool Fill(const Options& o) {
  std::error_code ec;
  fs::create_directories(o.dir, ec);
  if (ec) {
    std::fprintf(stderr, "hisfill: %s: %s\n", o.dir.c_str(), ec.message().c_str());
    return false;
  }
  const int64_t lastMs = o.lastMs.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
  const int64_t firstMs = lastMs - static_cast<int64_t>(o.entries - 1) * kPeriodMs;
  std::ofstream out;
  for (uint64_t seq = 1; seq <= o.entries; ++seq) {
    if ((seq - 1) % kSegmentEntries == 0) {
      if (out.is_open() && !out.flush()) break;
      out.close();
      const fs::path path = fs::path(o.dir) / fmt::format("{:020}.seg", seq);
      out.open(path, std::ios::binary | std::ios::trunc);
      if (!out) {
        std::fprintf(stderr, "hisfill: cannot write %s\n", path.string().c_str());
        return false;
      }
    }
    const int64_t ms = firstMs + static_cast<int64_t>(seq - 1) * kPeriodMs;
    const std::string entry = EncodeHisEntry(seq, ms, Record(seq), "{}");
    out.write(entry.data(), static_cast<std::streamsize>(entry.size()));
  }
  if (!out.flush()) {
    std::fprintf(stderr, "hisfill: write failed in %s\n", o.dir.c_str());
    return false;
  }
  std::printf("hisfill: %llu entries in %s, %lld to %lld ms\n",
              static_cast<unsigned long long>(o.entries), o.dir.c_str(),
              static_cast<long long>(firstMs), static_cast<long long>(lastMs));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> o = ParseArgs(argc, argv);
  if (!o) {
    std::fprintf(stderr, "usage: hisfill --dir DIR [--entries N] [--last-ms MS]\n");
    return 2;
  }
  return Fill(*o) ? 0 : 1;
}
