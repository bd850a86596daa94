// The POSIX serial port over real pseudo-terminal pairs.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/serial_port.h"
#include "support/ctrlsim_process.h"
#include "support/pty_peer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each COMn with n of 1 or more maps to /dev/ttyS(n-1) whatever the case of the letters, so
// "CoM12" becomes /dev/ttyS11. COM0, COMx and a bare COM are not taken as port numbers and are
// just put under /dev. An absolute path is kept as given, and any other name is put under /dev.
TEST(SerialDevicePath, LinuxNames) {
  struct Case {
    const char* name;
    const char* device;
  } cases[] = {
      {"COM1", "/dev/ttyS0"},      {"com3", "/dev/ttyS2"},
      {"CoM12", "/dev/ttyS11"},    {"COM20", "/dev/ttyS19"},
      {"ttyUSB0", "/dev/ttyUSB0"}, {"/dev/pts/7", "/dev/pts/7"},
      {"COM0", "/dev/COM0"},       {"COMx", "/dev/COMx"},
      {"COM", "/dev/COM"},         {"serial/by-id/x", "/dev/serial/by-id/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::DefaultSerialDevicePath(c.name), c.device);
}

TEST(SerialDevicePath, InjectedMappingAndRestore) {
  // The mapper is set through a free function rather than per port, so it has to be reset with
  // nullptr at the end; otherwise later tests would still see the injected mapping.
  platform::SetSerialDeviceMapper([](const std::string& n) { return "/tmp/x-" + n; });
  EXPECT_EQ(platform::SerialDevicePath("COM2"), "/tmp/x-COM2");
  platform::SetSerialDeviceMapper(nullptr);
  EXPECT_EQ(platform::SerialDevicePath("COM2"), "/dev/ttyS1");
}

TEST(SerialPort, OpenRefusals) {
  auto pty = MakePty();
  // The third field is the read time-out in nanoseconds, so 40'000'000 is 40 ms. 12345 is not an
  // accepted rate, so the open gives an error and no port.
  platform::OpenResult bad = platform::OpenSerialPort({pty->SlavePath(), 12345, 40'000'000});
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err->text, "unsupported baud rate 12345");
  EXPECT_FALSE(bad.port);

  platform::OpenResult missing = platform::OpenSerialPort({"/nonexistent/tty", 9600, 40'000'000});
  ASSERT_TRUE(missing.err);
  // The text is "open", then the path, then the system's message for the failure.
  EXPECT_EQ(missing.err->text, "open /nonexistent/tty: No such file or directory");

  for (int baud : {1200, 9600, 19200, 115200}) {
    platform::OpenResult ok = platform::OpenSerialPort({pty->SlavePath(), baud, 40'000'000});
    EXPECT_FALSE(ok.err) << baud << ": " << ok.err->text;  // a pty refuses modem lines: fine
  }
}

TEST(SerialPort, ReadEndsAtTheTotalTimeoutWithWhatArrived) {
  auto pty = MakePty();
  // With a 1 s time-out and a 16-byte buffer, the three bytes sent 30 ms apart all arrive within
  // about 90 ms. The buffer never fills, so the read waits out the whole second and returns 3.
  platform::OpenResult o = platform::OpenSerialPort({pty->SlavePath(), 9600, 1'000'000'000});
  ASSERT_FALSE(o.err) << o.err->text;
  // Bytes trickle in with pauses: the pauses do not end the read, the total time-out does.
  std::thread peer([&] {
    for (uint8_t b : {0x01, 0x02, 0x03}) {
      pty->Write(ByteView(&b, 1));
      std::this_thread::sleep_for(30ms);
    }
  });
  uint8_t buf[16];
  auto t0 = Clock::now();
  platform::IoResult r = o.port->Read(buf);
  auto took = Clock::now() - t0;
  peer.join();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.count, 3u);
  EXPECT_GE(took, 1000ms);
}

TEST(SerialPort, ReadReturnsAsSoonAsTheBufferIsFull) {
  auto pty = MakePty();
  platform::OpenResult o = platform::OpenSerialPort({pty->SlavePath(), 9600, 10'000'000'000});
  ASSERT_FALSE(o.err);
  // The eight bytes are already waiting before the read starts. The 4-byte buffer fills at once,
  // and the other four stay queued for the next read.
  Bytes data = HexBytes("0102030405060708");
  pty->Write(data);
  uint8_t buf[4];
  auto t0 = Clock::now();
  platform::IoResult r = o.port->Read(buf);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.count, 4u);
  EXPECT_LT(Clock::now() - t0, 5s);  // long before the 10 s time-out
  EXPECT_EQ(Bytes(buf, buf + 4), HexBytes("01020304"));
  r = o.port->Read(buf);
  EXPECT_EQ(Bytes(buf, buf + r.count), HexBytes("05060708"));
}

TEST(SerialPort, WriteAllArrivesWhole) {
  auto pty = MakePty();
  platform::OpenResult o = platform::OpenSerialPort({pty->SlavePath(), 9600, 40'000'000});
  ASSERT_FALSE(o.err);
  Bytes req(300);
  // The byte values wrap past 255, so the 300 bytes are 0 to 255 and then 0 to 43.
  for (size_t i = 0; i < req.size(); ++i) req[i] = static_cast<uint8_t>(i);
  platform::IoResult w = o.port->WriteAll(req);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.count, req.size());
  EXPECT_EQ(ReadCount(*pty, req.size()), req);
}

TEST(SerialPort, HangUpIsADeviceLossNotAQuietLine) {
  auto pty = MakePty();
  platform::OpenResult o = platform::OpenSerialPort({pty->SlavePath(), 9600, 10'000'000'000});
  ASSERT_FALSE(o.err);
  // Closing the peer hangs up the line. The read must report deviceGone within 8 s, rather than
  // returning nothing at the 10 s time-out.
  pty->Close();  // the other side goes away
  uint8_t buf[8];
  auto t0 = Clock::now();
  platform::IoResult r = o.port->Read(buf);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->deviceGone) << r.err->text;
  EXPECT_LT(Clock::now() - t0, 8s);  // no waiting out (or spinning through) the 10 s
  // A write after the hang-up fails too.
  platform::IoResult w = o.port->WriteAll(HexBytes("70"));
  EXPECT_TRUE(w.err);
}

TEST(SerialPort, ClosedPortFailsWithoutCrash) {
  auto pty = MakePty();
  platform::OpenResult o = platform::OpenSerialPort({pty->SlavePath(), 9600, 40'000'000});
  ASSERT_FALSE(o.err);
  // Closing twice must do no harm; after that, read and write return errors.
  o.port->Close();
  o.port->Close();
  uint8_t buf[2];
  EXPECT_TRUE(o.port->Read(buf).err);
  EXPECT_TRUE(o.port->WriteAll(HexBytes("f0")).err);
}

TEST(SerialPort, HeldPortCannotBeOpenedAgainUntilClosed) {
  auto pty = MakePty();
  platform::OpenResult first = platform::OpenSerialPort({pty->SlavePath(), 9600, 40'000'000});
  ASSERT_FALSE(first.err);
  // A second open of the same path in the same process is refused with "in use". After the first
  // port is closed, the same path opens again.
  platform::OpenResult second = platform::OpenSerialPort({pty->SlavePath(), 9600, 40'000'000});
  ASSERT_TRUE(second.err);
  EXPECT_NE(second.err->text.find("in use"), std::string::npos) << second.err->text;

  first.port->Close();
  platform::OpenResult third = platform::OpenSerialPort({pty->SlavePath(), 9600, 40'000'000});
  EXPECT_FALSE(third.err);
}

TEST(SerialPort, SecondProgramCannotOpenAHeldPort) {
  auto pty = MakePty();
  platform::OpenResult held = platform::OpenSerialPort({pty->SlavePath(), 9600, 40'000'000});
  ASSERT_FALSE(held.err);
  // ctrlsim on the same device is another program opening the port the same way.
  CtrlSimProcess other({"--device", pty->SlavePath(), "--quiet"});
  // The other program's open is refused, so ok() is false and it exits with status 1.
  EXPECT_FALSE(other.ok());
  EXPECT_EQ(other.WaitExit(5000), 1);

  held.port->Close();
  CtrlSimProcess after({"--device", pty->SlavePath(), "--quiet"});
  EXPECT_TRUE(after.ok());
}

}  // namespace
