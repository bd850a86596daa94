// The Windows serial port: the name rule, the open failure text, and on a null-modem pair
// given by the Linux side of the test run (VESKTX_TEST_COM_PAIR=COMa,COMb, two mapped ends of
// a socat pseudo-terminal pair) the settings read back from the system and the read and
// write behaviour.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/serial_port.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(SerialDevicePath, DeviceNamespacePrefix) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"COM3", "\\\\.\\COM3"},
      {"com12", "\\\\.\\com12"},
      {"COM250", "\\\\.\\COM250"},
      {"\\\\.\\COM12", "\\\\.\\COM12"},
      {"\\\\?\\usb#vid_0403", "\\\\?\\usb#vid_0403"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::DefaultSerialDevicePath(c.name), c.want) << c.name;
}

TEST(OpenSerialPort, MissingPortGivesTheSystemsText) {
  platform::OpenResult r = platform::OpenSerialPort({"COM219", 9600, 40'000'000});
  ASSERT_FALSE(r.port);
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(r.err->text.empty());
  EXPECT_EQ(r.err->text.find_first_of("\r\n"), std::string::npos) << r.err->text;
  EXPECT_FALSE(r.err->deviceGone);
}

// Wine exports this from its ntdll; Windows does not.
bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Both ends of the pair, opened with the service's settings (40 ms read time-out).
class NullModem : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* pair = std::getenv("VESKTX_TEST_COM_PAIR");
    if (!pair || !*pair) GTEST_SKIP() << "no null-modem pair: VESKTX_TEST_COM_PAIR is not set";
    std::string p = pair;
    size_t comma = p.find(',');
    ASSERT_NE(comma, std::string::npos) << p;
    nameA_ = p.substr(0, comma);
    nameB_ = p.substr(comma + 1);
    a_ = Open(nameA_, 40ms);
    b_ = Open(nameB_, 40ms);
  }
  static std::unique_ptr<platform::SerialPort> Open(const std::string& name,
                                                    std::chrono::milliseconds timeout) {
    platform::OpenResult r = platform::OpenSerialPort(
        {name, 9600, std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count()});
    EXPECT_FALSE(r.err) << name << ": " << (r.err ? r.err->text : "");
    return std::move(r.port);
  }
  static HANDLE H(const platform::SerialPort& p) {
    return reinterpret_cast<HANDLE>(p.NativeHandle());
  }

  std::string nameA_, nameB_;
  std::unique_ptr<platform::SerialPort> a_, b_;
};

TEST_F(NullModem, SettingsReadBack) {
  ASSERT_TRUE(a_);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  ASSERT_TRUE(::GetCommState(H(*a_), &dcb));
  EXPECT_EQ(sizeof dcb, 28u);
  EXPECT_EQ(dcb.BaudRate, 9600u);
  EXPECT_EQ(dcb.ByteSize, 8);
  EXPECT_EQ(dcb.Parity, NOPARITY);
  EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
  EXPECT_EQ(dcb.fBinary, 1u);
  EXPECT_EQ(dcb.fParity, 0u);
  EXPECT_EQ(dcb.fOutxCtsFlow, 0u);
  EXPECT_EQ(dcb.fOutxDsrFlow, 0u);
  EXPECT_EQ(dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE));
  // Wine reads the RTS state back from the terminal's modem lines, which a pseudo-terminal
  // does not have; there it reports RTS enabled whatever was set.
  if (!UnderWine()) {
    EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_DISABLE));
  }
  EXPECT_EQ(dcb.fOutX, 0u);
  EXPECT_EQ(dcb.fInX, 0u);

  COMMTIMEOUTS t{};
  ASSERT_TRUE(::GetCommTimeouts(H(*a_), &t));
  EXPECT_EQ(t.ReadIntervalTimeout, 0u);
  EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 40u);
  EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, 0u);

  DWORD mask = 0;
  ASSERT_TRUE(::GetCommMask(H(*a_), &mask));
  EXPECT_EQ(mask, static_cast<DWORD>(EV_RXCHAR));
}

TEST_F(NullModem, TimeOutInWholeMillisecondsAtLeastOne) {
  struct Case {
    int64_t ns;
    DWORD wantMs;
  } cases[] = {{1'999'999, 1}, {500'000, 1}, {0, 1}, {-5, 1}, {2'500'000'000, 2500}};
  a_.reset();
  for (const auto& c : cases) {
    platform::OpenResult r = platform::OpenSerialPort({nameA_, 9600, c.ns});
    ASSERT_TRUE(r.port) << (r.err ? r.err->text : "");
    COMMTIMEOUTS t{};
    ASSERT_TRUE(::GetCommTimeouts(H(*r.port), &t));
    EXPECT_EQ(t.ReadTotalTimeoutConstant, c.wantMs) << c.ns;
  }
}

TEST_F(NullModem, QuietLineReadsNothingWithoutErrorAtTheTimeOut) {
  ASSERT_TRUE(a_ && b_);
  uint8_t buf[8];
  const Clock::time_point t0 = Clock::now();
  platform::IoResult r = a_->Read(buf);
  const auto took = Clock::now() - t0;
  EXPECT_FALSE(r.err) << r.err->text;
  EXPECT_EQ(r.count, 0u);
  EXPECT_GE(took, 39ms);
}

// With a long time-out: a pause between bytes does not end the read, a full buffer does.
TEST_F(NullModem, PauseKeepsReadingFullBufferEndsTheRead) {
  ASSERT_TRUE(a_ && b_);
  b_.reset();
  auto slow = Open(nameB_, 20s);
  ASSERT_TRUE(slow);
  const Bytes first = {0x70, 0x01, 0x00}, second = {0xF0, 0x0A, 0x0D};
  std::thread writer([&] {
    a_->WriteAll(first);
    std::this_thread::sleep_for(300ms);
    a_->WriteAll(second);
  });
  uint8_t buf[6];
  const Clock::time_point t0 = Clock::now();
  platform::IoResult r = slow->Read(buf);
  const auto took = Clock::now() - t0;
  writer.join();
  EXPECT_FALSE(r.err) << r.err->text;
  ASSERT_EQ(r.count, 6u);
  EXPECT_EQ(Bytes(buf, buf + 6), (Bytes{0x70, 0x01, 0x00, 0xF0, 0x0A, 0x0D}));
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 15s);  // ended by the full buffer, not by the 20 s time-out
}

TEST_F(NullModem, ClosedPortFailsAndClosesTwiceSafely) {
  ASSERT_TRUE(a_);
  a_->Close();
  a_->Close();
  uint8_t buf[2];
  platform::IoResult r = a_->Read(buf);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->deviceGone);  // the link gives the port up and selects it again
  EXPECT_TRUE(a_->WriteAll(Bytes{1}).err);
  // The name is free again.
  EXPECT_TRUE(Open(nameA_, 40ms));
}

}  // namespace
