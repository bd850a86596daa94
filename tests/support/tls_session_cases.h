// The TLS session on its own, driven over a plain socket against a real TLS redis-server:
// the test decides how the bytes are cut, so records split anywhere and tampered records
// can be shown. Shared by the Linux test (which starts the server) and the Windows test
// (to which the Linux side hands a server).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <asio.hpp>
#include <memory>
#include <string>
#include <vector>

#include "platform/tls.h"
#include "resp.h"

namespace testsupport {

class TlsSessionCases : public ::testing::Test {
 protected:
  using TlsSession = platform::TlsSession;
  using Status = TlsSession::Status;

  // Connects to a TLS redis-server on 127.0.0.1 whose certificate names localhost and
  // chains to a CA in the system's store.
  void Connect(uint16_t port) {
    asio::error_code ec;
    sock_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    ASSERT_FALSE(ec) << ec.message();
    std::string err;
    session_ = TlsSession::Create("localhost", &err);
    ASSERT_TRUE(session_) << err;
  }

  // Every cut of the records is handled: one byte at a time through handshake and replies.
  void RecordsSplitAtEveryByte() {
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
  }

  // A record changed on the way is refused, and none of its bytes come out as plain text.
  void TamperedRecordFails() {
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

 private:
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

  asio::io_context io_;
  asio::ip::tcp::socket sock_{io_};
  std::unique_ptr<TlsSession> session_;
};

}  // namespace testsupport
