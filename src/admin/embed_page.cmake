# Turns the admin page into a C++ source file: cmake -DINPUT=page.html
# -DOUTPUT=page_bytes.cpp -P embed_page.cmake. The bytes are written as a
# hexadecimal array, so no character of the page needs escaping.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")

# 16 bytes to a line; CMake's regular expressions have no {n} repeat.
string(REPEAT "[0-9a-f]" 32 line_of_hex)
string(REGEX REPLACE "(${line_of_hex})" "\\1\n" lines "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${lines}")

file(WRITE "${OUTPUT}" "// Generated from ${INPUT} at build time; do not edit.
#include \"admin/page.hpp\"

namespace junction::admin {
namespace {
constexpr unsigned char pageBytes[${size}] = {
${bytes}};
}  // namespace

std::string_view adminPage() {
    return {reinterpret_cast<const char*>(pageBytes), sizeof pageBytes};
}

}  // namespace junction::admin
")
