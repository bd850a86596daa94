/*
 * Wraps a pseudo-terminal master as a Line. CreatePtyLine opens the pair and hands back the slave
 * path for the other program to open, and PtyLine passes reads and writes straight to the master.
 */
#include "ctrlsim_line.h"
#include "platform/pty.h"

namespace {

class PtyLine final : public Line {
 public:
  explicit PtyLine(std::unique_ptr<platform::PtyMaster> pty) : pty_(std::move(pty)) {}
  platform::IoResult Read(std::span<uint8_t> buf, std::chrono::nanoseconds timeout) override {
    return pty_->Read(buf, timeout);
  }
  platform::IoResult Write(ByteView data) override { return pty_->Write(data); }

 private:
  std::unique_ptr<platform::PtyMaster> pty_;
};

}  // namespace

std::unique_ptr<Line> CreatePtyLine(std::string* path, std::string* err) {
  auto pty = platform::PtyMaster::Create(err);
  // *path is written only when the pair was created.
  if (!pty) return nullptr;
  *path = pty->SlavePath();
  return std::make_unique<PtyLine>(std::move(pty));
}
