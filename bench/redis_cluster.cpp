// Client CPU per command: a single redis-server against a three-master Redis Cluster, in
// one run. The benchmark's CPU column is the calling thread's CPU time per command, the
// client's share (the servers run in their own processes); the station's key forms
// (S:name) spread over the cluster's slots.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "redis_client.h"

namespace {

// The child silences stdout and then becomes redis-server, or exits with 127 if exec fails. The
// node file is named by port, so the three cluster nodes sharing one folder keep separate files.
pid_t StartServer(int port, bool cluster, const std::string& dir) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout)) _exit(127);
    const std::string p = std::to_string(port);
    const std::string conf = dir + "/nodes-" + p + ".conf";
    execlp("redis-server", "redis-server", "--port", p.c_str(), "--bind", "127.0.0.1", "--save", "",
           "--appendonly", "no", "--dir", dir.c_str(), "--cluster-enabled", cluster ? "yes" : "no",
           "--cluster-config-file", conf.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Holds a standalone server on the base port and three cluster-enabled nodes on base+1 to base+3.
// All are killed and their folder is removed on destruction.
struct Servers {
  std::string dir;
  int single = 0;
  std::vector<int> nodes;
  std::vector<pid_t> pids;
  Servers() {
    char tmpl[] = "/tmp/vesktx-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    // The base lies in 21000..29999. For example, pid 12345 gives base 24345, single server 24345
    // and nodes 24346 to 24348.
    const int base = 21000 + static_cast<int>(getpid() % 9000);
    single = base;
    pids.push_back(StartServer(single, false, dir));
    for (int i = 1; i <= 3; ++i) {
      nodes.push_back(base + i);
      pids.push_back(StartServer(base + i, true, dir));
    }
    // This is a fixed wait for the four servers to listen before redis-cli joins the three nodes
    // into a cluster with no replicas.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    std::string create = "redis-cli --cluster create";
    for (int n : nodes) create += " 127.0.0.1:" + std::to_string(n);
    create += " --cluster-replicas 0 --cluster-yes >/dev/null 2>&1";
    // A failing create returns at once, without polling for the cluster state.
    if (std::system(create.c_str()) != 0) return;
    const std::string info =
        "redis-cli -p " + std::to_string(nodes[0]) + " cluster info | grep -q cluster_state:ok";
    // Polls the first node up to 100 times at 100 ms, about 10 s, and carries on even if
    // cluster_state:ok never appears.
    for (int i = 0; i < 100 && std::system(info.c_str()) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~Servers() {
    for (pid_t p : pids) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    std::system(("rm -rf " + dir).c_str());
  }
};

// The function-local static starts the servers at the first benchmark that asks and keeps them
// until the program exits.
Servers& Shared() {
  static Servers s;
  return s;
}

void SetEx(benchmark::State& state, int port) {
  redis::ClientOptions o;
  o.conn.host = "127.0.0.1";
  o.conn.port = std::to_string(port);
  redis::Client cli(o);
  // 57 keys as a station writes them; one round first so that the cluster's map is read.
  std::vector<std::string> keys;
  for (int i = 0; i < 57; ++i) keys.push_back("ST1:value" + std::to_string(i));
  for (const auto& k : keys) cli.Do({"set", k, "1", "ex", "10"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Redirects seen during the warm-up round are taken off, so the counter covers only the timed
  // loop.
  const int64_t redirectsBefore = cli.Stats().redirects;
  size_t i = 0;
  int64_t failed = 0;
  for (auto _ : state) {
    // The key index wraps at 57, so the 58th timed SET reuses key 0. Any reply carrying an error
    // counts as failed.
    failed += cli.Do({"set", keys[i++ % keys.size()], "value-12345", "ex", "10"}).err ? 1 : 0;
  }
  state.counters["failed"] = static_cast<double>(failed);
  const redis::PoolStats stats = cli.Stats();
  state.counters["nodes"] = stats.nodes;
  state.counters["redirects"] = static_cast<double>(stats.redirects - redirectsBefore);
}

void BM_SetExSingleNode(benchmark::State& state) {
  SetEx(state, Shared().single);
}
void BM_SetExCluster(benchmark::State& state) {
  SetEx(state, Shared().nodes[0]);
}
// Each mode is registered twice, alternating, so one run gives two interleaved figures for each.
BENCHMARK(BM_SetExSingleNode)->Iterations(30000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetExCluster)->Iterations(30000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetExSingleNode)->Iterations(30000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetExCluster)->Iterations(30000)->Unit(benchmark::kMicrosecond);

}  // namespace
