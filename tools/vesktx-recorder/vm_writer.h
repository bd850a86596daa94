// Writes samples to VictoriaMetrics over HTTP: POST of the Prometheus text format with a
// millisecond time stamp per sample to BASE/api/v1/import/prometheus. On a single node the
// base is its address (http://host:8428); the cluster's vminsert takes the same body under
// /insert/<accountID>/prometheus, so its base is http://vminsert:8480/insert/0/prometheus.
// A 2xx answer (204 from VictoriaMetrics) confirms the write, but only into its memory:
// VictoriaMetrics 1.79 keeps fresh samples in memory for seconds (a SIGKILL right after a
// 204, even after /internal/force_flush, loses them all). Persist makes them durable: on a
// single node it creates a snapshot (which puts everything taken so far into parts on
// disk) and deletes it again at once; the recorder acknowledges only what a Persist
// followed. A cluster's vminsert offers no such call (its vmstorage nodes do, which the
// recorder does not reach): there a write counts as done at the 204.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace httplib {
class Client;
}

namespace recorder {

struct VmUrl {
  std::string scheme;  // "http" or "https"
  std::string host;    // an IPv6 address without brackets
  int port = 0;
  std::string basePath;        // "" or "/insert/0/prometheus" (no slash at the end)
  std::string user, password;  // basic authentication (vmauth); empty: none
};

// http[s]://[user:password@]host[:port][/base]; nothing (and *err) when not of that form.
std::optional<VmUrl> ParseVmUrl(const std::string& text, std::string* err);
// The URL with its password masked, for the log.
std::string MaskedVmUrl(const VmUrl& u);

class VmWriter {
 public:
  explicit VmWriter(VmUrl url);
  ~VmWriter();
  // One request; nothing when VictoriaMetrics confirmed it, else why not (never the
  // password).
  // The body is sent from where it is (not copied into the request).
  MaybeError Write(std::string_view body);
  // True when Persist can make the writes durable (a single node's URL, no base path).
  bool CanPersist() const { return url_.basePath.empty(); }
  // Everything written before this call is on VictoriaMetrics' disk when it returns
  // nothing (POST /snapshot/create, then /snapshot/delete of that snapshot; a delete that
  // fails is tried again at the next call, so snapshots never pile up for long).
  // *unbroken tells whether the same VictoriaMetrics process made this snapshot and the
  // one of the previous call, with no other between them: a snapshot's name ends in a
  // counter that a process starts at its start time in ns and counts up by one. Only then
  // did the writes since the previous call go to the process whose disk now has them (a
  // process killed after a 204 and started again would make the next snapshot without
  // them).
  MaybeError Persist(bool* unbroken);
  // True once a snapshot's counter is known (the start of the chain).
  bool Chained() const { return lastSnapshot_.has_value(); }
  std::string ImportPath() const { return url_.basePath + "/api/v1/import/prometheus"; }

 private:
  VmUrl url_;
  std::unique_ptr<httplib::Client> client_;
  std::string snapshotToDelete_;          // a snapshot whose delete failed, else empty
  std::optional<uint64_t> lastSnapshot_;  // the counter of the last snapshot made
};

}  // namespace recorder
