// The TLS session (OpenSSL) against a TLS redis-server started here.
#include "support/redis_server.h"
#include "support/tls_session_cases.h"

namespace {

class TlsSessionTest : public testsupport::TlsSessionCases {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Connect(server_.port())); }

  testsupport::RedisServer server_{{.password = "", .tls = true}};
};

TEST_F(TlsSessionTest, RecordsSplitAtEveryByte) {
  RecordsSplitAtEveryByte();
}

TEST_F(TlsSessionTest, TamperedRecordFails) {
  TamperedRecordFails();
}

}  // namespace
