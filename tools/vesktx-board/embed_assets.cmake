# Turns every file of the page's folder into one C++ source: an array of (name, bytes).
# Run at build time: cmake -DDIR=<folder> -DOUT=<file.cpp> -P embed_assets.cmake
file(GLOB files LIST_DIRECTORIES false RELATIVE ${DIR} ${DIR}/*)
list(SORT files)
set(body "")
set(table "")
set(i 0)
foreach(name ${files})
  file(READ ${DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char kAsset${i}[] = {${bytes}'\\0'};\n")
  string(APPEND table "    {\"${name}\", std::string_view(kAsset${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from ${DIR} by embed_assets.cmake: do not edit.
#include \"assets.h\"

namespace board {
namespace {
${body}
const Asset kAssets[] = {
${table}    {\"\", std::string_view()},
};
}  // namespace

std::span<const Asset> Assets() {
  return std::span<const Asset>(kAssets, sizeof kAssets / sizeof kAssets[0] - 1);
}

}  // namespace board
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
