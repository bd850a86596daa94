/*
 * Looks up the page files built into the program by name, and picks the content type sent with
 * each one.
 */
#include "assets.h"

namespace board {

// Exact, case-sensitive match over Assets() in order, giving nullptr when no name matches.
const Asset* FindAsset(std::string_view name) {
  for (const Asset& a : Assets()) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

std::string_view ContentType(std::string_view name) {
  struct Kind {
    std::string_view ext, type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".json", "application/json; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const Kind& k : kKinds) {
    // Suffix match in table order, case-sensitive, so "app.JS" falls through to octet-stream.
    if (name.ends_with(k.ext)) return k.type;
  }
  return "application/octet-stream";
}

}  // namespace board
