/*
 * Turns the command-line words into RecorderOptions or an error text without side effects, and
 * holds the usage text. ParseRecorderArgs walks the words after the program name once. The help
 * and version words set flags; every other accepted option takes a value, attached or from the
 * next word. The first problem ends parsing with error set. A repeated option overwrites the
 * earlier value. The two URL files are demanded only after the loop, and not when help or version
 * was asked.
 */
#include "recorder_options.h"

#include <algorithm>
#include <charconv>

#include "program_head.h"

namespace recorder {

std::string RecorderUsage() {
  return R"(Usage: vesktx-recorder --redis-url-file FILE --vm-url-file FILE [options]
Takes the stations' history streams (vesk:his:CODE) out of Redis with a consumer group and
writes every entry to VictoriaMetrics; an entry is acknowledged and removed from its
stream only after VictoriaMetrics confirmed the write and has it on its disk (a snapshot,
made and deleted again, after the write; a single node's /snapshot/* must be reachable).

  --redis-url-file FILE  Redis URL of the stations' syntax, read from FILE (it may hold a
                         password, so never on the command line)
  --vm-url-file FILE     VictoriaMetrics' base URL, read from FILE: http://host:8428 for a
                         single node, http://vminsert:8480/insert/0/prometheus for a
                         cluster (user:password@ for basic authentication)
  --listen ADDR:PORT     where /metrics is served (default 127.0.0.1:8482)
  --group NAME           consumer group (default vesktx-recorder)
  --consumer NAME        consumer name within the group (default: the host name)
  --walk-every S         seconds between looks for streams with entries left (default 180)
  --claim-idle S         take over another consumer's entries pending this long (default 60)
  --read-delay MS        read a station's stream this long after its notification
                         (default 1500)
  --batch N              most entries per VictoriaMetrics request (default 2000)
  --help                 this text
  --version              the program's version
)";
}

namespace {

// A group or consumer name: printable ASCII without blanks, at most 64 bytes.
bool PlainName(const std::string& v) {
  // Bytes up to the blank are controls or spaces, and from 127 on DEL or non-ASCII, so both ends
  // fail; e.g. "rec 1" or a 65-byte name is refused.
  return !v.empty() && v.size() <= 64 &&
         std::all_of(v.begin(), v.end(), [](char c) { return c > ' ' && c < 127; });
}

}  // namespace

ParsedArgs ParseRecorderArgs(const std::vector<std::string>& args) {
  ParsedArgs r;
  RecorderOptions& o = r.opt;
  // Returns r by value with the text set, so each early return hands back what was parsed so far
  // plus the error.
  auto fail = [&](std::string text) {
    r.error = std::move(text);
    return r;
  };
  struct Numeric {
    const char* name;
    int lo, hi;
    int* target;
  };
  // Range and target field of each numeric option; e.g. --read-delay 0 is accepted, while
  // --walk-every 0 or --batch 100001 is refused.
  const Numeric numerics[] = {{"--walk-every", 1, 86400, &o.walkEverySec},
                              {"--claim-idle", 1, 86400, &o.claimIdleSec},
                              {"--read-delay", 0, 60000, &o.readDelayMs},
                              {"--batch", 1, 100000, &o.batch}};
  for (size_t i = 1; i < args.size(); ++i) {
    auto [name, inlineValue] = tools::SplitOptionWord(args[i]);
    if (name == "--help" || name == "-h" || name == "--version") {
      // Only an attached value is refused; a following word is not taken as its value but parsed
      // as an option of its own.
      if (inlineValue) return fail(name + " takes no value");
      (name == "--version" ? o.version : o.help) = true;
      continue;
    }
    static const char* const kValued[] = {"--listen",     "--redis-url-file", "--vm-url-file",
                                          "--group",      "--consumer",       "--walk-every",
                                          "--claim-idle", "--read-delay",     "--batch"};
    if (std::find(std::begin(kValued), std::end(kValued), name) == std::end(kValued)) {
      // A word holding :// is taken for a URL given in place of a file. The answer points to the
      // file options and does not echo the word, which may hold a password.
      if (name.find("://") != std::string::npos) {
        return fail(
            "a URL is not taken on the command line (it may hold a password): write it to a "
            "file and give --redis-url-file FILE or --vm-url-file FILE");
      }
      return fail("unknown option " + name.substr(0, 64));
    }
    std::optional<std::string> v = inlineValue;
    // Without an attached value the next word is consumed as it is, whatever it looks like; an
    // empty value, attached or next, is refused.
    if (!v && i + 1 < args.size()) v = args[++i];
    if (!v || v->empty()) return fail(name + " needs a value");
    if (name == "--listen") {
      if (!tools::ParseHostPort(*v, false, &o.listenHost, &o.listenPort)) {
        return fail("--listen needs ADDR:PORT, e.g. 127.0.0.1:8482");
      }
    } else if (name == "--redis-url-file") {
      o.redisUrlFile = *v;
    } else if (name == "--vm-url-file") {
      o.vmUrlFile = *v;
    } else if (name == "--group" || name == "--consumer") {
      if (!PlainName(*v)) return fail(name + " needs a name of printable ASCII without blanks");
      (name == "--group" ? o.group : o.consumer) = *v;
    } else {
      // Only kValued names reach here, and the four left after the branches above are exactly the
      // numerics, so one of them always matches.
      for (const Numeric& n : numerics) {
        if (name != n.name) continue;
        if (!tools::ParseWholeNumber(*v, n.lo, n.hi, n.target)) {
          return fail(name + " needs a whole number from " + std::to_string(n.lo) + " to " +
                      std::to_string(n.hi));
        }
      }
    }
  }
  if (!o.help && !o.version && (o.redisUrlFile.empty() || o.vmUrlFile.empty())) {
    return fail("--redis-url-file and --vm-url-file are needed");
  }
  return r;
}

}  // namespace recorder
