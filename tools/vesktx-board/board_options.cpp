/*
 * Turns the command-line words into BoardOptions or a single error text, and supplies the usage
 * text. Each word is split into a name and an optional inline value. Flags refuse a value, while
 * the other options take theirs inline or from the next word. After every word is read, the rules
 * that join options are checked: the TLS certificate and key come as a pair, and a listener beyond
 * loopback needs a login or an explicit opt-out. The first problem found ends parsing.
 */
#include "board_options.h"

#include <algorithm>
#include <charconv>

#include "host_check.h"

namespace board {

std::string BoardUsage() {
  return R"(Usage: vesktx-board [options]
Live board of the vesktx stations: a web page, a JSON API and Prometheus metrics, fed by
the stations' Redis notifications and/or their UDP datagrams.

  --listen ADDR:PORT      where the page is served (default 127.0.0.1:8480)
  --redis-url-file FILE   Redis URL of the stations' syntax, read from FILE (it may hold a
                          password, so never on the command line)
  --udp [ADDR:]PORT       take the stations' UDP datagrams on ADDR (default 127.0.0.1)
  --expected FILE         station codes, one per line, listed even when never seen
  --max-pages N           open live pages at a time (default 32; one page more polls)
  --metrics-values GLOBS  numeric station values in /metrics whose names match one of the
                          comma-separated globs (* and ?), only for watched stations
  --tls-cert FILE         serve HTTPS with this certificate (PEM) ...
  --tls-key FILE          ... and its key (PEM)
  --login FILE            require a login: FILE holds a token or a password hash line
  --victoria-metrics-url-file FILE
                          VictoriaMetrics URL (http[s]://[user:password@]host:port[/prefix])
                          read from FILE: the station view looks back 1 h to 30 days
  --alertmanager-url-file FILE
                          Alertmanager URL, read from FILE: the page shows what is firing
  --login-failures C,T    failed sign-ins allowed per minute per client address (C) and
                          in total (T); more get 429 (default 5,30)
  --open-without-login    allow --listen on an address other computers reach without
                          --login (anyone who reaches it reads every station)
  --hash-password         read a password on standard input, print its hash line, exit
  --help                  this text
  --version               the program's version
)";
}

namespace {

// Both counts of --login-failures share the range 1 to 10000.
bool ParseCount(std::string_view text, int* out) {
  return tools::ParseWholeNumber(text, 1, 10000, out);
}

// "C,T", two whole numbers from 1 to 10000.
bool ParseTwoCounts(std::string_view text, int* first, int* second) {
  // Only the first comma splits the text, so "5,30" gives 5 and 30, and a text without a comma is
  // refused.
  const size_t comma = text.find(',');
  return comma != std::string_view::npos && ParseCount(text.substr(0, comma), first) &&
         ParseCount(text.substr(comma + 1), second);
}

}  // namespace

ParsedArgs ParseBoardArgs(const std::vector<std::string>& args) {
  ParsedArgs r;
  BoardOptions& o = r.opt;
  // Returns a copy of r with the error set, so every refusal leaves the loop at once, carrying the
  // options read so far.
  auto fail = [&](std::string text) {
    r.error = std::move(text);
    return r;
  };
  for (size_t i = 1; i < args.size(); ++i) {
    // A word may carry its value inline, and inlineValue holds it when it does.
    auto [name, inlineValue] = tools::SplitOptionWord(args[i]);
    const auto value = [&]() -> std::optional<std::string> {
      if (inlineValue) return inlineValue;
      // Takes the next word as the value and moves i past it, so that word is not read again as an
      // option.
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    const auto flag = [&](bool* b) {
      // A flag given an inline value is refused rather than ignored.
      if (inlineValue) return false;
      *b = true;
      return true;
    };
    if (name == "--help" || name == "-h") {
      if (!flag(&o.help)) return fail(name + " takes no value");
    } else if (name == "--version") {
      if (!flag(&o.version)) return fail(name + " takes no value");
    } else if (name == "--hash-password") {
      if (!flag(&o.hashPassword)) return fail(name + " takes no value");
    } else if (name == "--open-without-login") {
      if (!flag(&o.openWithoutLogin)) return fail(name + " takes no value");
    } else {
      static const char* const kValued[] = {
          "--listen",         "--redis-url-file", "--udp",     "--expected", "--max-pages",
          "--metrics-values", "--tls-cert",       "--tls-key", "--login",    "--login-failures"};
      static const char* const kUrlFiles[] = {"--victoria-metrics-url-file",
                                              "--alertmanager-url-file"};
      // Any name outside the flags and both valued tables is refused here, before a following word
      // can be taken as its value.
      if (std::find(std::begin(kValued), std::end(kValued), name) == std::end(kValued) &&
          std::find(std::begin(kUrlFiles), std::end(kUrlFiles), name) == std::end(kUrlFiles)) {
        // A Redis URL given as a bare word gets its own message, pointing at --redis-url-file.
        if (name.starts_with("redis://") || name.starts_with("rediss://")) {
          return fail(
              "a Redis URL is not taken on the command line (it may hold a password): "
              "write it to a file and give --redis-url-file FILE");
        }
        // At most 64 bytes of the unknown name are echoed back.
        return fail("unknown option " + name.substr(0, 64));
      }
      const std::optional<std::string> v = value();
      if (!v) return fail(name + " needs a value");
      if (name == "--listen") {
        // The second argument is false here and true for --udp, whose message allows a bare port.
        if (!ParseHostPort(*v, false, &o.listenHost, &o.listenPort)) {
          return fail("--listen needs ADDR:PORT, e.g. 127.0.0.1:8480");
        }
      } else if (name == "--udp") {
        // Set before the address is checked; a failed check refuses the whole command line anyway.
        o.udp = true;
        if (!ParseHostPort(*v, true, &o.udpHost, &o.udpPort)) {
          return fail("--udp needs [ADDR:]PORT, e.g. 9000 or 127.0.0.1:9000");
        }
      } else if (name == "--max-pages") {
        int n = 0;
        const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
        // The whole text must be one number from 1 to 1000, so "", "12x", "0" and "1001" are all
        // refused.
        if (v->empty() || ec != std::errc() || end != v->data() + v->size() || n < 1 || n > 1000) {
          return fail("--max-pages needs a whole number from 1 to 1000");
        }
        o.maxPages = n;
      } else if (name == "--login-failures") {
        if (!ParseTwoCounts(*v, &o.loginFailuresPerClient, &o.loginFailuresTotal)) {
          return fail("--login-failures needs two whole numbers from 1 to 10000, e.g. 5,30");
        }
      } else if (v->empty()) {
        // The four options above check their own text, and every remaining valued option refuses
        // an empty value here.
        return fail(name + " needs a value");
      } else if (name == "--redis-url-file") {
        // A repeated option keeps its last value.
        o.redisUrlFile = *v;
      } else if (name == "--expected") {
        o.expectedFile = *v;
      } else if (name == "--metrics-values") {
        o.metricsValues = *v;
      } else if (name == "--tls-cert") {
        o.tlsCert = *v;
      } else if (name == "--tls-key") {
        o.tlsKey = *v;
      } else if (name == "--login") {
        o.loginFile = *v;
      } else if (name == "--victoria-metrics-url-file") {
        o.victoriaMetricsUrlFile = *v;
      } else if (name == "--alertmanager-url-file") {
        o.alertmanagerUrlFile = *v;
      }
    }
  }
  // One of the two without the other is refused; both empty means plain HTTP.
  if (o.tlsCert.empty() != o.tlsKey.empty()) {
    return fail("--tls-cert and --tls-key go together");
  }
  // Checked after all words are read, so --login or --open-without-login may come before or after
  // --listen.
  if (!IsLoopbackAddress(o.listenHost) && o.loginFile.empty() && !o.openWithoutLogin) {
    return fail("--listen " + o.listenHost.substr(0, 64) +
                " without --login: every computer that reaches it would read every station; "
                "give --login FILE, or --open-without-login to mean it");
  }
  return r;
}

}  // namespace board
