# Turns a text file into a C++ source that defines one string_view constant, without a byte-array
# literal: the text goes into a raw string literal.
#   cmake -DIN=<file> -DOUT=<file.cpp> -DNAME=<qualified constant name> -P embed.cmake
file(READ "${IN}" content)
string(FIND "${content}" ")embedded_text\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw-string delimiter")
endif()
string(REGEX MATCH "^(.*)::([^:]+)$" _ "${NAME}")
set(ns "${CMAKE_MATCH_1}")
set(id "${CMAKE_MATCH_2}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.\n#include <string_view>\nnamespace ${ns} {\nextern const std::string_view ${id};\nconst std::string_view ${id} = R\"embedded_text(${content})embedded_text\";\n}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
