/*
 * Windows has no pseudo-terminals, so CreatePtyLine always fails and points to --device.
 */
#include "ctrlsim_line.h"

std::unique_ptr<Line> CreatePtyLine(std::string*, std::string* err) {
  *err = "no pseudo-terminals on Windows: give --device COMn (one end of a null-modem pair)";
  return nullptr;
}
