#include "value.h"

std::string ValueText(const Value& v) {
  if (const auto* n = std::get_if<int32_t>(&v)) return std::to_string(*n);
  return std::get<std::string>(v);
}
