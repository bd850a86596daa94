/*
 * Runs the vesktx-board program as a background process on free loopback ports and talks to it
 * over HTTP and UDP. The constructor builds the command line, passes the Redis URL through a file
 * and starts the process with its log in a temporary directory. It then waits until the log says
 * serving. Get, Answer and Send reach the running program, and the destructor stops it and checks
 * its exit status and log.
 */
#include "board_process.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "support/eventually.h"
#include "support/redis_server.h"

namespace testsupport {

using namespace std::chrono_literals;
using nlohmann::json;

std::string BoardProgram() {
  return std::string(VESKTX_BIN_DIR) + "/vesktx-board";
}

BoardProcess::BoardProcess(Options o) : opt_(std::move(o)) {
  port_ = FreeLoopbackPort();
  udpPort_ = FreeLoopbackPort();
  // The wrapper comes first, so the board program becomes its argument.
  std::vector<std::string> argv = opt_.wrapper;
  argv.insert(argv.end(), {BoardProgram(), "--listen", "127.0.0.1:" + std::to_string(port_)});
  if (!opt_.redisUrl.empty()) {
    // The URL reaches the program through a file, not the command line.
    WriteTextFile(dir_ / "url", opt_.redisUrl + "\n");
    argv.insert(argv.end(), {"--redis-url-file", dir_ / "url"});
  }
  if (opt_.udp) argv.insert(argv.end(), {"--udp", std::to_string(udpPort_)});
  argv.insert(argv.end(), opt_.extra.begin(), opt_.extra.end());
  proc_ = std::make_unique<BackgroundProcess>(argv, dir_ / "board.log");
  // The wait also ends when the process exits, so a failed start is reported at once rather than
  // after 30 seconds.
  const bool up = Eventually(
      [&] { return Log().find("serving") != std::string::npos || !proc_->Running(); }, 30s);
  if (!up || !proc_->Running()) ADD_FAILURE() << "the board did not start: " << Log();
}

// Stopped in order (SIGTERM).
BoardProcess::~BoardProcess() {
  if (!proc_) return;
  // A non-zero exit fails the test, with the log printed.
  EXPECT_EQ(proc_->Stop(), 0) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("vesktx-board: stopped"), std::string::npos) << log;
  // Sanitizer reports found in the log count as failures too.
  for (const char* finding : {"Sanitizer", "runtime error"}) {
    EXPECT_EQ(log.find(finding), std::string::npos) << log;
  }
}

httplib::Client BoardProcess::Http() const {
  // TLS uses the name localhost, which the test certificate carries, and trusts the test CA.
  httplib::Client c(opt_.tls ? "https://localhost:" + std::to_string(port_)
                             : "http://127.0.0.1:" + std::to_string(port_));
  c.set_read_timeout(10, 0);
  if (opt_.tls) c.set_ca_cert_path(TestTls().ca.c_str());
  return c;
}

json BoardProcess::Get(const std::string& path) const {
  auto r = Http().Get(path.c_str());
  if (!r || r->status != 200) {
    ADD_FAILURE() << path << ": " << (r ? std::to_string(r->status) : "no answer");
    // The failure is recorded, and a null json lets the test go on.
    return json();
  }
  return json::parse(r->body);
}

std::pair<int, json> BoardProcess::Answer(const std::string& path) const {
  httplib::Client c = Http();
  c.set_read_timeout(30, 0);  // a look-back read may wait on a slow store
  auto r = c.Get(path.c_str());
  if (!r) return {0, json()};
  // No answer gives status 0. With exceptions off, a body that does not parse becomes a discarded
  // json instead of throwing.
  return {r->status, json::parse(r->body, nullptr, false)};
}

void BoardProcess::Send(const std::string& datagram) const {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::v4());
  s.send_to(asio::buffer(datagram),
            asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), udpPort_));
}

std::string BoardProcess::Log() const {
  return ReadTextFile(dir_ / "board.log");
}

}  // namespace testsupport
