// The TLS session on its own, driven over a plain socket against a real TLS redis-server:
// the caller decides how the bytes are cut, so records split anywhere and tampered
// records can be shown.
#include "platform/tls.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <string>

#include "resp.h"
#include "support/redis_server.h"

namespace {

using platform::TlsSession;
using Status = TlsSession::Status;
using asio::ip::tcp;

class TlsSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    asio::error_code ec;
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_.port()), ec);
    ASSERT_FALSE(ec) << ec.message();
    std::string err;
    session_ = TlsSession::Create("localhost", &err);
    ASSERT_TRUE(session_) << err;
  }

  void Send(const std::string& bytes) { asio::write(sock_, asio::buffer(bytes)); }

  std::string ReceiveSome() {
    std::array<char, 4096> buf;
    asio::error_code ec;
    const size_t n = sock_.read_some(asio::buffer(buf), ec);
    EXPECT_FALSE(ec) << ec.message();
    return std::string(buf.data(), n);
  }

  // The handshake with the server's bytes handed over one at a time.
  void HandshakeByteByByte() {
    std::string toSend, err;
    Status st = session_->Handshake({}, &toSend, &err);
    while (st == Status::kNeedMore) {
      Send(toSend);
      toSend.clear();
      const std::string got = ReceiveSome();
      ASSERT_FALSE(got.empty());
      for (size_t i = 0; i < got.size() && st == Status::kNeedMore; ++i) {
        st = session_->Handshake(got.substr(i, 1), &toSend, &err);
        // Once done, the rest of what arrived belongs to the records after it.
        if (st == Status::kOk && i + 1 < got.size()) {
          std::string plain;
          ASSERT_EQ(session_->Decrypt(got.substr(i + 1), &plain, &toSend, &err), Status::kOk);
          EXPECT_TRUE(plain.empty());
        }
      }
    }
    ASSERT_EQ(st, Status::kOk) << err;
    Send(toSend);
  }

  void SendCommand(const std::vector<std::string>& args) {
    std::string cipher, err;
    ASSERT_TRUE(session_->Encrypt(resp::Encode(args), &cipher, &err)) << err;
    Send(cipher);
  }

  testsupport::RedisServer server_{{.password = "", .tls = true}};
  asio::io_context io_;
  tcp::socket sock_{io_};
  std::unique_ptr<TlsSession> session_;
};

// Every cut of the records is handled: one byte at a time through handshake and replies.
TEST_F(TlsSessionTest, RecordsSplitAtEveryByte) {
  ASSERT_NO_FATAL_FAILURE(HandshakeByteByByte());
  const std::string value(40000, 'x');  // three records
  SendCommand({"set", "k", value});
  SendCommand({"get", "k"});
  const std::string want = "+OK\r\n$40000\r\n" + value + "\r\n";
  std::string plain, toSend, err;
  while (plain.size() < want.size()) {
    const std::string got = ReceiveSome();
    ASSERT_FALSE(got.empty());
    for (char c : got) {
      ASSERT_EQ(session_->Decrypt(std::string(1, c), &plain, &toSend, &err), Status::kOk) << err;
    }
  }
  EXPECT_EQ(plain, want);
  EXPECT_EQ(server_.Cli({"strlen", "k"}), "40000");
}

// A record changed on the way is refused, and none of its bytes come out as plain text.
TEST_F(TlsSessionTest, TamperedRecordFails) {
  ASSERT_NO_FATAL_FAILURE(HandshakeByteByByte());
  // A first round trip takes in whatever the server sends after its handshake (tickets).
  SendCommand({"ping"});
  std::string plain, toSend, err;
  while (plain != "+PONG\r\n") {
    ASSERT_EQ(session_->Decrypt(ReceiveSome(), &plain, &toSend, &err), Status::kOk) << err;
  }
  plain.clear();
  SendCommand({"echo", std::string(200, 'a')});
  std::string record;  // exactly one record: 5 header bytes, the length in bytes 3 and 4
  auto recordLength = [&] {
    return 5 + (static_cast<size_t>(static_cast<unsigned char>(record[3])) << 8) +
           static_cast<unsigned char>(record[4]);
  };
  while (record.size() < 5 || record.size() < recordLength()) record += ReceiveSome();
  ASSERT_EQ(record.size(), recordLength());
  record[record.size() / 2] ^= 0x01;
  EXPECT_EQ(session_->Decrypt(record, &plain, &toSend, &err), Status::kFailed);
  EXPECT_EQ(plain.find('a'), std::string::npos);
  EXPECT_FALSE(err.empty());
}

}  // namespace
