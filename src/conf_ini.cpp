#include "conf_ini.h"

Cfg cfg;

Cfg DefaultCfg() {
  Cfg c;
  c.Jzs = 1;
  c.Baud = 9600;
  c.Timeout = 40;
  return c;
}

std::optional<std::string> Cfg::GetXzgs(const std::string& key) const {
  auto it = xzgs.find(key);
  if (it == xzgs.end()) return std::nullopt;
  return it->second;
}

int32_t Cfg::GetYxpl(int jzh) const {
  if (jzh < 0 || static_cast<size_t>(jzh) >= Jzkg.size() || static_cast<size_t>(jzh) >= Jzpl.size())
    return 0;
  return Jzkg[static_cast<size_t>(jzh)] == 1 ? Jzpl[static_cast<size_t>(jzh)] : 0;
}
