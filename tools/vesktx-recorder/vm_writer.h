// Writes samples to VictoriaMetrics over HTTP: POST of the Prometheus text format with a
// millisecond time stamp per sample to BASE/api/v1/import/prometheus. On a single node the
// base is its address (http://host:8428); the cluster's vminsert takes the same body under
// /insert/<accountID>/prometheus, so its base is http://vminsert:8480/insert/0/prometheus.
// A 2xx answer (204 from VictoriaMetrics) confirms the write.
#pragma once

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
  std::string ImportPath() const { return url_.basePath + "/api/v1/import/prometheus"; }

 private:
  VmUrl url_;
  std::unique_ptr<httplib::Client> client_;
};

}  // namespace recorder
