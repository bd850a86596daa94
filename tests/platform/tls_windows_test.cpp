// The TLS session (Schannel) under Wine against a TLS redis-server that the Linux side
// started (tests/windows/e2e.d/rediss.sh), its port in VESKTX_TLS_TEST_PORT and its CA in
// the Windows root store. Skipped when no server is handed in.
#include <cstdlib>
#include <string>

#include "support/tls_session_cases.h"

namespace {

class TlsSessionTest : public testsupport::TlsSessionCases {
 protected:
  void SetUp() override {
    const char* port = std::getenv("VESKTX_TLS_TEST_PORT");
    if (!port || !*port) GTEST_SKIP() << "no TLS redis-server handed in (VESKTX_TLS_TEST_PORT)";
    ASSERT_NO_FATAL_FAILURE(Connect(static_cast<uint16_t>(std::stoi(port))));
  }
};

TEST_F(TlsSessionTest, RecordsSplitAtEveryByte) {
  RecordsSplitAtEveryByte();
}

TEST_F(TlsSessionTest, TamperedRecordFails) {
  TamperedRecordFails();
}

}  // namespace
