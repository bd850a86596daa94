/*
 * Starts masters*(1+replicasPerMaster) redis-server processes on random free loopback ports, each
 * with its own directory under dir_, joins them with redis-cli --cluster create and waits until
 * the cluster is healthy and consistent. Node i is ports_[i] and pids_[i]; a killed node keeps its
 * index with pid -1, and queries skip it. Queries go through a redis-cli child (Cli) or an
 * in-process connection made per call (Command).
 */
#include "support/redis_cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

#include "support/eventually.h"
#include "support/redis_server.h"

namespace testsupport {

namespace {

// True only when a loopback TCP socket can bind the port; the socket is closed again at once.
bool Bindable(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A loopback port below the ephemeral range whose cluster bus port (10000 above) is free
// as well.
uint16_t FreeClusterPort() {
  // Seeded once per process, so successive calls pick different ports.
  static std::mt19937 rng{std::random_device{}()};
  // Ports up to 31999 keep the bus port at most 41999; the loop has no limit and runs until both
  // ports bind.
  std::uniform_int_distribution<int> pick(20000, 31999);
  for (;;) {
    const auto p = static_cast<uint16_t>(pick(rng));
    if (Bindable(p) && Bindable(static_cast<uint16_t>(p + 10000))) return p;
  }
}

}  // namespace

RedisCluster::RedisCluster(Options opt) : opt_(std::move(opt)) {
  // A throw from a constructor skips the destructor, so the nodes already spawned are killed here
  // before the error goes on.
  try {
    Launch();
  } catch (...) {
    for (size_t i = 0; i < pids_.size(); ++i) Kill(static_cast<int>(i));
    throw;
  }
}

void RedisCluster::Launch() {
  // For example 3 masters with 1 replica each give 6 nodes.
  const int n = opt_.masters * (1 + opt_.replicasPerMaster);
  for (int i = 0; i < n; ++i) {
    const uint16_t port = FreeClusterPort();
    const std::string dir = dir_ / std::to_string(port);
    RunProcess("mkdir", {"-p", dir});
    // An empty --save and --appendonly no turn off persistence; the node timeout is 2000 ms.
    std::vector<std::string> argv = {"redis-server",
                                     "--port",
                                     std::to_string(port),
                                     "--bind",
                                     "127.0.0.1",
                                     "--cluster-enabled",
                                     "yes",
                                     "--cluster-config-file",
                                     dir + "/nodes.conf",
                                     "--cluster-node-timeout",
                                     "2000",
                                     "--dir",
                                     dir,
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--daemonize",
                                     "no"};
    if (!opt_.password.empty()) {
      // masterauth lets replicas authenticate to a master that requires the password.
      argv.insert(argv.end(), {"--requirepass", opt_.password, "--masterauth", opt_.password});
    }
    // The port is recorded before the spawn, so Cli(i) in the ping loop below finds node i.
    ports_.push_back(port);
    pids_.push_back(SpawnQuietly(argv));
  }
  for (int i = 0; i < n; ++i) {
    if (!Eventually([&] { return Cli(i, {"ping"}) == "PONG"; }, std::chrono::seconds(20))) {
      throw std::runtime_error("cluster node did not start");
    }
  }
  std::vector<std::string> create = {"--cluster", "create"};
  for (uint16_t p : ports_) create.push_back("127.0.0.1:" + std::to_string(p));
  create.insert(create.end(),
                {"--cluster-replicas", std::to_string(opt_.replicasPerMaster), "--cluster-yes"});
  if (!opt_.password.empty()) create.insert(create.end(), {"-a", opt_.password});
  // Its output is not read; success is judged by WaitHealthy and the check below.
  RunProcess("redis-cli", create);
  if (!WaitHealthy(std::chrono::seconds(60))) throw std::runtime_error("cluster not ok");
  // Every node agrees on the slots, and every replica has its master's data.
  std::vector<std::string> check = {"--cluster", "check", "127.0.0.1:" + std::to_string(ports_[0])};
  if (!opt_.password.empty()) check.insert(check.end(), {"-a", opt_.password});
  const bool agreed = Eventually(
      [&] {
        const std::string out = RunProcess("redis-cli", check).out;
        if (out.find("[OK] All nodes agree about slots configuration.") == std::string::npos)
          return false;
        for (int i = 0; i < size(); ++i) {
          const std::string role = Cli(i, {"role"});
          // With --raw, a replica's ROLE output starts with "slave" and has its link state on a
          // line of its own, "connected" once its link to the master is up.
          if (role.starts_with("slave") && role.find("\nconnected\n") == std::string::npos)
            return false;
        }
        return true;
      },
      std::chrono::seconds(60));
  if (!agreed) throw std::runtime_error("cluster nodes do not agree");
}

RedisCluster::~RedisCluster() {
  for (size_t i = 0; i < pids_.size(); ++i) Kill(static_cast<int>(i));
}

void RedisCluster::Kill(int node) {
  // The blocking wait reaps the node; pid -1 makes later Kill, Pause and Resume calls on it do
  // nothing.
  int& pid = pids_[static_cast<size_t>(node)];
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

void RedisCluster::Pause(int node) {
  if (pids_[static_cast<size_t>(node)] > 0) kill(pids_[static_cast<size_t>(node)], SIGSTOP);
}

void RedisCluster::Resume(int node) {
  if (pids_[static_cast<size_t>(node)] > 0) kill(pids_[static_cast<size_t>(node)], SIGCONT);
}

std::string RedisCluster::Url(int node, const std::string& path) const {
  const std::string auth = opt_.password.empty() ? "" : ":" + opt_.password + "@";
  return "redis://" + auth + "127.0.0.1:" + std::to_string(port(node)) + path;
}

std::string RedisCluster::Cli(int node, const std::vector<std::string>& args) const {
  // --raw prints replies without quoting or type tags; --no-auth-warning silences the warning
  // about -a on the command line.
  std::vector<std::string> argv = {"-h",    "127.0.0.1",        "-p", std::to_string(port(node)),
                                   "--raw", "--no-auth-warning"};
  if (!opt_.password.empty()) argv.insert(argv.end(), {"-a", opt_.password});
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out = RunProcess("redis-cli", argv).out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

redis::Result RedisCluster::Command(int node, std::vector<std::string> args) const {
  redis::ConnOptions o;
  o.host = "127.0.0.1";
  o.port = std::to_string(port(node));
  o.password = opt_.password;
  MaybeError err;
  std::unique_ptr<redis::Conn> conn = redis::Conn::Dial(o, &err);
  // A failed dial gives an empty reply carrying the dial error.
  if (!conn) return {{}, err};
  return conn->Do(args);
}

int RedisCluster::Owner(const std::string& key) const {
  for (int i = 0; i < size(); ++i) {
    // Killed nodes are skipped; -1 comes back when no running node answers without error.
    if (pids_[static_cast<size_t>(i)] <= 0) continue;
    // A master that owns the slot answers; others (and replicas) redirect.
    if (!Command(i, {"exists", key}).err) return i;
  }
  return -1;
}

int64_t RedisCluster::Ttl(const std::string& key) const {
  const int owner = Owner(key);
  // -3 marks a key with no owner, apart from the -2 and -1 that TTL itself returns.
  if (owner < 0) return -3;
  return Command(owner, {"ttl", key}).reply.integer;
}

std::vector<int> RedisCluster::Masters() const {
  std::vector<int> out;
  for (int i = 0; i < size(); ++i) {
    if (pids_[static_cast<size_t>(i)] <= 0) continue;
    // ROLE's first line names the node's current role, so a replica promoted after a failover
    // counts.
    if (Cli(i, {"role"}).starts_with("master")) out.push_back(i);
  }
  return out;
}

bool RedisCluster::Healthy() const {
  for (int i = 0; i < size(); ++i) {
    if (pids_[static_cast<size_t>(i)] <= 0) continue;
    // Only cluster_state:ok is checked; with every node killed the loop finds nothing and returns
    // true.
    if (Cli(i, {"cluster", "info"}).find("cluster_state:ok") == std::string::npos) return false;
  }
  return true;
}

bool RedisCluster::WaitHealthy(std::chrono::seconds limit) const {
  // Eventually polls every 50 ms until the limit.
  return Eventually([&] { return Healthy(); }, limit);
}

}  // namespace testsupport
