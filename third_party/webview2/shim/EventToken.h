// WebView2.h includes "EventToken.h"; mingw-w64 names it in lower case, which a case-sensitive
// file system tells apart.
#pragma once
#include <eventtoken.h>
