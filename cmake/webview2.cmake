# The WebView2 SDK of the Windows desktop tier, as scripts/bootstrap restores it into the build
# folder (webview2/packages), at the version third_party/webview2/fetch.csproj pins. Defines
# `webview2_sdk` (the SDK's headers, with the case shim for mingw-w64, as ordinary includes under
# our warnings; src/desktop/windows/webview2.h is the one header that includes them) when the SDK
# is there; otherwise sets VORNA_WEBVIEW2_MISSING to the reason, which the tier's one test
# then fails with.
file(STRINGS ${PROJECT_SOURCE_DIR}/third_party/webview2/fetch.csproj version_line
     REGEX "<WebView2Version>")
string(REGEX REPLACE ".*<WebView2Version>(.*)</WebView2Version>.*" "\\1" VORNA_WEBVIEW2_VERSION
                     "${version_line}")
set(cache ${CMAKE_BINARY_DIR}/webview2)
# (Not a cache entry: a new pin must not find the old version's folder.)
set(VORNA_WEBVIEW2_SDK ${cache}/packages/microsoft.web.webview2/${VORNA_WEBVIEW2_VERSION})
set(VORNA_WEBVIEW2_MISSING "")
if(NOT EXISTS ${VORNA_WEBVIEW2_SDK}/build/native/include/WebView2.h)
  if(EXISTS ${cache}/unavailable.txt)
    file(READ ${cache}/unavailable.txt VORNA_WEBVIEW2_MISSING)
    string(STRIP "${VORNA_WEBVIEW2_MISSING}" VORNA_WEBVIEW2_MISSING)
  else()
    string(CONCAT VORNA_WEBVIEW2_MISSING "the WebView2 SDK ${VORNA_WEBVIEW2_VERSION} is missing "
                  "at ${VORNA_WEBVIEW2_SDK}: run scripts/bootstrap")
  endif()
  message(STATUS "Windows desktop tier: ${VORNA_WEBVIEW2_MISSING}")
  return()
endif()
add_library(webview2_sdk INTERFACE)
target_include_directories(webview2_sdk INTERFACE ${VORNA_WEBVIEW2_SDK}/build/native/include
                           ${PROJECT_SOURCE_DIR}/third_party/webview2/shim)
# The header's one warning under ours is its MIDL line "#pragma warning( disable: 4049 )", which
# only MSVC knows. webview2.h silences exactly that around its include, but GCC before 13 decides
# about pragmas before it reads a diagnostic pragma in C++, so there the users of the SDK go without
# -Wunknown-pragmas.
target_compile_options(webview2_sdk INTERFACE
                       $<$<AND:$<COMPILE_LANG_AND_ID:CXX,GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-unknown-pragmas>)
message(STATUS "Windows desktop tier: the WebView2 SDK ${VORNA_WEBVIEW2_VERSION}")
