// Failures are values: an operation returns an Error beside its result.
#pragma once

#include <optional>
#include <string>

struct Error {
  std::string text;         // the message the log and the error map show
  bool deviceGone = false;  // the serial device itself has vanished (unplugged adapter)
};

using MaybeError = std::optional<Error>;
