// vesktx-recorder: the stations' history streams into VictoriaMetrics.
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "conf_ini.h"
#include "log.h"
#include "platform/platform.h"
#include "program_head.h"
#include "prom_text.h"
#include "recorder.h"
#include "recorder_metrics.h"
#include "recorder_options.h"
#include "redis_keys.h"
#include "stop_signals.h"
#include "vm_writer.h"

namespace {

using namespace recorder;

int Fail(const std::string& message) {
  // A start refused for its command line or a file it names: the help says what it takes.
  const int status = tools::FailStart("vesktx-recorder", message);
  std::cerr << "Try vesktx-recorder --help.\n";
  return status;
}

// The Redis URL for the log: its password as *** (as the VictoriaMetrics URL's).
std::string MaskedRedisUrl(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  const size_t colon = url.substr(start, at - start).find(':');
  if (colon == std::string_view::npos || start + colon + 1 == at) return std::string(url);
  return std::string(url.substr(0, start + colon + 1)) + "***" + std::string(url.substr(at));
}

std::unique_ptr<VmWriter> VmFromFile(const std::string& file, int* status) {
  std::string text, err;
  if (!tools::FirstLineOfFile(file, &text)) {
    *status = Fail("--vm-url-file: cannot read " + file);
    return nullptr;
  }
  const std::optional<VmUrl> url = ParseVmUrl(text, &err);
  if (!url) {
    *status = Fail("--vm-url-file: " + file + ": " + err);
    return nullptr;
  }
  auto vm = std::make_unique<VmWriter>(*url);
  LOG("VictoriaMetrics:", MaskedVmUrl(*url) + vm->ImportPath().substr(url->basePath.size()));
  return vm;
}

int Run(const RecorderOptions& opt) {
  // A round's request and replies (several MB) go back to the system when freed instead of
  // staying in the heap.
  platform::ReturnLargeBlocksToSystem(256 * 1024);
  int status = 0;
  // Replies are bounded by the largest field of an entry a station keeps (the read script
  // refuses larger entries in Redis, so no reply ever exceeds it).
  std::string err;
  std::unique_ptr<redis::Client> client = tools::RedisClientFromUrlFile(
      opt.redisUrlFile,
      {.maxBulk = static_cast<int64_t>(RecorderConfig{}.maxEntryBytes), .masked = MaskedRedisUrl},
      &err);
  if (!client) return Fail(err);
  std::unique_ptr<VmWriter> vm = VmFromFile(opt.vmUrlFile, &status);
  if (!vm) return status;

  RecorderConfig cfg;
  cfg.group = opt.group;
  cfg.consumer = opt.consumer.empty() ? platform::HostName() : opt.consumer;
  cfg.walkEvery = opt.walkEverySec * 1000LL;
  cfg.claimIdle = opt.claimIdleSec * 1000LL;
  cfg.readDelay = opt.readDelayMs;
  cfg.batchEntries = static_cast<size_t>(opt.batch);
  cfg.entriesPerRead = std::min<size_t>(cfg.entriesPerRead, cfg.batchEntries);
  cfg.streamsPerBatch = std::min<size_t>(cfg.streamsPerBatch, cfg.batchEntries);

  httplib::Server http;
  Recorder rec(cfg, std::move(client), std::move(vm));
  http.Get("/metrics", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(MetricsText(rec), "text/plain; version=0.0.4; charset=utf-8");
  });
  http.set_payload_max_length(64 * 1024);
  const int port = tools::BindServer(http, opt.listenHost, opt.listenPort);
  if (port < 0) {
    return Fail("--listen: cannot listen on " + opt.listenHost + ":" +
                std::to_string(opt.listenPort));
  }
  LOG("Consumer:", cfg.consumer, "in group", cfg.group);
  rec.Start();
  LOG("vesktx-recorder: metrics on",
      "http://" + tools::UrlHost(opt.listenHost) + ":" + std::to_string(port) + "/metrics");
  tools::ServeUntilSignal(http);
  rec.Stop();
  LOG("vesktx-recorder: stopped");
  vlog::Flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const ParsedArgs parsed = ParseRecorderArgs(args);
  if (const auto end =
          tools::EndOfCommandLine("vesktx-recorder", VESKTX_RECORDER_VERSION, parsed.error,
                                  parsed.opt.help, parsed.opt.version, RecorderUsage())) {
    return *end;
  }
  return Run(parsed.opt);
}
