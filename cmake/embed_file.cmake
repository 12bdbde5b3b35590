# Turns one file into a C++ source that defines the function
#   std::string_view NAME();
# declared in HEADER, returning the file's bytes. Pure CMake, so that the
# build needs nothing beyond CMake; run as
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAME=<function> -DHEADER=<header>
#         -P embed_file.cmake
foreach(var INPUT OUTPUT NAME HEADER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_file.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
# Each byte as 0xNN, sixteen to a line.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
get_filename_component(source "${INPUT}" NAME)

file(WRITE "${OUTPUT}"
"// Made from ${source} by cmake/embed_file.cmake at build time; edit that file.
#include \"${HEADER}\"

#include <string_view>

namespace {
// The bytes, then a 0 so that an empty file still makes an array.
const unsigned char kBytes[] = {
    ${bytes}0x00};
}  // namespace

std::string_view ${NAME}() {
  return {reinterpret_cast<const char*>(kBytes), sizeof kBytes - 1};
}
")
