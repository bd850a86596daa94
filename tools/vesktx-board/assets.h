// The page's files (tools/vesktx-board/web/), built into the program.
#pragma once

#include <span>
#include <string_view>

namespace board {

struct Asset {
  std::string_view name;  // file name, no folder: served at /<name>
  std::string_view data;
};

std::span<const Asset> Assets();
const Asset* FindAsset(std::string_view name);
// Content type by extension (.html .js .css .svg .png .ico, else octet-stream).
std::string_view ContentType(std::string_view name);

}  // namespace board
