// A real Redis Cluster on loopback for tests: masters (and replicas) started with
// --cluster-enabled yes in a temporary directory, joined by redis-cli --cluster create,
// ready once every node reports cluster_state:ok.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "redis_conn.h"
#include "support/run_process.h"

namespace testsupport {

class RedisCluster {
 public:
  struct Options {
    int masters = 3;
    int replicasPerMaster = 0;
    std::string password;  // requirepass and masterauth when not empty
  };
  explicit RedisCluster(Options opt);
  RedisCluster() : RedisCluster(Options{}) {}
  ~RedisCluster();
  RedisCluster(const RedisCluster&) = delete;
  RedisCluster& operator=(const RedisCluster&) = delete;

  int size() const { return static_cast<int>(ports_.size()); }
  uint16_t port(int node) const { return ports_[static_cast<size_t>(node)]; }
  std::string Url(int node, const std::string& path = "") const;

  // redis-cli against one node (no redirects followed); standard output less the last
  // line break.
  std::string Cli(int node, const std::vector<std::string>& args) const;

  // One command on a new connection to the node, in process (fast enough to look at
  // every key of a cycle within its lifetime); no redirect followed.
  redis::Result Command(int node, std::vector<std::string> args) const;
  // The node that holds the slot of the key now (the one that does not redirect).
  int Owner(const std::string& key) const;
  // The key's remaining lifetime in seconds on its owner (-2: no such key, -1: none).
  int64_t Ttl(const std::string& key) const;
  // The master nodes, as the cluster sees them now.
  std::vector<int> Masters() const;
  // True once every running node reports cluster_state:ok and agrees on the masters.
  bool Healthy() const;
  // Waits (up to the limit) for Healthy.
  bool WaitHealthy(std::chrono::seconds limit) const;

  void Kill(int node);   // SIGKILL, as on a crash
  void Pause(int node);  // SIGSTOP: the node is mute, its kernel still accepts
  void Resume(int node);

 private:
  void Launch();

  Options opt_;
  TempDir dir_;
  std::vector<uint16_t> ports_;
  std::vector<int> pids_;
};

}  // namespace testsupport
