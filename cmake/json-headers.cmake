# The JSON library (header-only) for the Windows cross build: Debian's headers, seen through a
# folder of their own in the build tree so that the rest of /usr/include (the host's C library)
# stays out of mingw-w64's search path. Defines nlohmann_json::nlohmann_json as the native build's
# package does.
if(NOT TARGET nlohmann_json::nlohmann_json)
  set(VORNA_JSON_HEADERS /usr/include/nlohmann CACHE PATH "The JSON library's header folder")
  if(NOT EXISTS ${VORNA_JSON_HEADERS}/json.hpp)
    message(FATAL_ERROR "The JSON headers are missing at ${VORNA_JSON_HEADERS}: run scripts/bootstrap")
  endif()
  set(json_include ${CMAKE_BINARY_DIR}/json-include)
  file(MAKE_DIRECTORY ${json_include})
  file(CREATE_LINK ${VORNA_JSON_HEADERS} ${json_include}/nlohmann SYMBOLIC)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
  target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${json_include})
endif()
