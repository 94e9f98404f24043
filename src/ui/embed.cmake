# Writes OUTPUT, a C++ file whose StatusPage() returns the bytes of INPUT.
# Run as: cmake -DINPUT=page.html -DOUTPUT=page_html.cpp -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the list into lines of 24 bytes so compilers and diffs stay comfortable.
string(REGEX REPLACE "((0x..,){24})" "\\1\n  " bytes "${bytes}")
math(EXPR size "${hex_len} / 2")
file(WRITE "${OUTPUT}.tmp"
"// Generated from page.html at build time; edit that file instead.
#include <string_view>

#include \"ui/server.h\"

namespace sv {
namespace {
const unsigned char kPage[${size} + 1] = {
  ${bytes}0x00};
}  // namespace

std::string_view StatusPage() {
  return {reinterpret_cast<const char*>(kPage), ${size}};
}

}  // namespace sv
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
