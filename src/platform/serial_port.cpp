// The port-name mapping, the same on every platform: the default one of the platform's
// file unless a test has put another in place.
#include <mutex>

#include "platform/serial_port.h"

namespace platform {
namespace {

std::mutex& MapperMutex() {
  static std::mutex m;
  return m;
}

SerialDeviceMapper& Mapper() {
  static SerialDeviceMapper mapper;
  return mapper;
}

}  // namespace

std::string SerialDevicePath(const std::string& name) {
  std::lock_guard lock(MapperMutex());
  if (Mapper()) return Mapper()(name);
  return DefaultSerialDevicePath(name);
}

void SetSerialDeviceMapper(SerialDeviceMapper mapper) {
  std::lock_guard lock(MapperMutex());
  Mapper() = std::move(mapper);
}

}  // namespace platform
