/*
 * Parses and masks the VictoriaMetrics URL and talks to VictoriaMetrics over one kept-alive
 * httplib client. ParseVmUrl splits the text into scheme, optional user and password, host, port
 * and base path. VmWriter builds its client from scheme, host and port only; the base path goes in
 * front of each import path. Write streams a body in one POST. Persist creates a snapshot, checks
 * its name, compares its counter with the previous one and deletes it.
 */
#include "vm_writer.h"

#include <algorithm>
#include <charconv>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace recorder {

std::optional<VmUrl> ParseVmUrl(const std::string& text, std::string* err) {
  VmUrl u;
  std::string rest;
  if (text.starts_with("http://")) {
    u.scheme = "http";
    rest = text.substr(7);
    u.port = 80;
  } else if (text.starts_with("https://")) {
    u.scheme = "https";
    rest = text.substr(8);
    u.port = 443;
  } else {
    *err = "the URL must begin with http:// or https://";
    return std::nullopt;
  }
  const size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  u.basePath = slash == std::string::npos ? "" : rest.substr(slash);
  while (u.basePath.ends_with('/')) u.basePath.pop_back();
  if (u.basePath.find_first_of("?# ") != std::string::npos) {
    *err = "the URL's path may hold no query, fragment or blank";
    return std::nullopt;
  }
  // The user part ends at the last @ and splits at its first colon, so a password may hold @ and
  // colons: a:b@c@host gives user a and password b@c.
  if (const size_t at = authority.rfind('@'); at != std::string::npos) {
    const std::string info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const size_t colon = info.find(':');
    u.user = info.substr(0, colon);
    if (colon != std::string::npos) u.password = info.substr(colon + 1);
  }
  std::string portText;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string::npos) {
      *err = "an IPv6 address needs its closing ]";
      return std::nullopt;
    }
    u.host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        *err = "text after the address";
        return std::nullopt;
      }
      portText = after.substr(1);
    }
  } else {
    const size_t colon = authority.find(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) portText = authority.substr(colon + 1);
  }
  if (u.host.empty() || u.host.find_first_of(" /") != std::string::npos) {
    *err = "the URL names no host";
    return std::nullopt;
  }
  // A trailing colon without digits (host: or [::1]:) is refused rather than taking the default
  // port. from_chars must consume the whole text, so 84x or +80 fails.
  if (!portText.empty() || authority.ends_with(":")) {
    int p = 0;
    const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), p);
    if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
        p < 1 || p > 65535) {
      *err = "the port must be a number from 1 to 65535";
      return std::nullopt;
    }
    u.port = p;
  }
  return u;
}

std::string MaskedVmUrl(const VmUrl& u) {
  std::string s = u.scheme + "://";
  if (!u.user.empty() || !u.password.empty()) {
    s += u.user + (u.password.empty() ? "" : ":***") + "@";
  }
  s += u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  return s + ":" + std::to_string(u.port) + u.basePath;
}

VmWriter::VmWriter(VmUrl url) : url_(std::move(url)) {
  const std::string host =
      url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host;
  client_ = std::make_unique<httplib::Client>(url_.scheme + "://" + host + ":" +
                                              std::to_string(url_.port));
  client_->set_connection_timeout(5, 0);
  client_->set_read_timeout(60, 0);  // a large batch on a busy server
  client_->set_write_timeout(60, 0);
  client_->set_keep_alive(true);
  if (!url_.user.empty() || !url_.password.empty()) {
    client_->set_basic_auth(url_.user, url_.password);
  }
}

VmWriter::~VmWriter() = default;

namespace {

// Why an answer is not a 2xx, in one line of at most 200 bytes of its body.
std::string HttpFailure(const httplib::Result& r) {
  // With no answer at all there is no status, so the library's text for the error is used.
  // Otherwise the status and at most 200 body bytes are used, with line breaks made blanks to keep
  // one log line.
  if (!r) return "VictoriaMetrics: " + httplib::to_string(r.error());
  std::string reason = r->body.substr(0, 200);
  for (char& c : reason) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return "VictoriaMetrics: HTTP " + std::to_string(r->status) + " " + reason;
}

bool Ok(const httplib::Result& r) {
  return r && r->status >= 200 && r->status <= 299;
}

}  // namespace

MaybeError VmWriter::Persist(bool* unbroken) {
  *unbroken = false;
  // A delete that failed at the previous call is tried first; if it fails again the name stays and
  // the call goes on to create.
  if (!snapshotToDelete_.empty()) {
    const httplib::Result d =
        client_->Post("/snapshot/delete?snapshot=" + snapshotToDelete_, "", "text/plain");
    if (Ok(d)) snapshotToDelete_.clear();
  }
  const httplib::Result r = client_->Post("/snapshot/create", "", "text/plain");
  if (!Ok(r)) return Error{HttpFailure(r)};
  // {"status":"ok","snapshot":"20261218024646-18F2391EDE3B68ED"}
  const nlohmann::json j = nlohmann::json::parse(r->body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object() || j.value("status", "") != "ok" ||
      !j.contains("snapshot") || !j["snapshot"].is_string()) {
    return Error{"VictoriaMetrics: the snapshot was not made: " + r->body.substr(0, 200)};
  }
  const std::string name = j["snapshot"].get<std::string>();
  // The name is VictoriaMetrics' own, YYYYMMDDhhmmss-COUNTER (the counter in hex); anything
  // else is not put into a URL, and breaks the chain.
  const size_t dash = name.find('-');
  uint64_t counter = 0;
  const char* const end = name.data() + name.size();
  if (name.size() > 64 || dash == std::string::npos ||
      name.find_first_not_of("0123456789ABCDEFabcdef-") != std::string::npos ||
      std::from_chars(name.data() + dash + 1, end, counter, 16).ptr != end) {
    lastSnapshot_.reset();
    return std::nullopt;
  }
  *unbroken = lastSnapshot_ && counter == *lastSnapshot_ + 1;
  lastSnapshot_ = counter;
  const httplib::Result d = client_->Post("/snapshot/delete?snapshot=" + name, "", "text/plain");
  // A failed delete does not fail Persist, since the snapshot was made; the name is kept for the
  // next call to delete.
  if (!Ok(d)) snapshotToDelete_ = name;
  return std::nullopt;
}

MaybeError VmWriter::Write(std::string_view body) {
  // A provider of the body's pieces rather than the body itself: httplib would copy a body
  // of several MB into its request first.
  const auto provide = [body](size_t offset, size_t length, httplib::DataSink& sink) {
    // httplib asks for pieces by offset. An offset past the end is refused, and the last piece is
    // cut to what is left: 1000 bytes asked at offset 9500 of 10000 send 500.
    if (offset > body.size()) return false;
    return sink.write(body.data() + offset, std::min(length, body.size() - offset));
  };
  const httplib::Result r = client_->Post(ImportPath(), body.size(), provide, "text/plain");
  if (!r) return Error{"VictoriaMetrics: " + httplib::to_string(r.error())};
  if (r->status < 200 || r->status > 299) {
    std::string reason = r->body.substr(0, 200);
    for (char& c : reason) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    return Error{"VictoriaMetrics: HTTP " + std::to_string(r->status) + " " + reason};
  }
  return std::nullopt;
}

}  // namespace recorder
