// The WebView2 SDK's interfaces (WebView2.h, from the SDK that scripts/bootstrap restores) with
// the IIDs com.h needs for each one this program implements or asks for. Windows code only.
#pragma once

#include "desktop/windows/com.h"

// After windows.h (through com.h). The header is compiled under our own warnings; its one
// complaint is the MIDL compiler's "#pragma warning" line, which only MSVC knows.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunknown-pragmas"
#include <WebView2.h>
#pragma GCC diagnostic pop

#define VORNA_WEBVIEW2_INTERFACES(X)                                  \
  X(ICoreWebView2)                                                    \
  X(ICoreWebView2Controller)                                          \
  X(ICoreWebView2Controller2)                                         \
  X(ICoreWebView2Deferral)                                            \
  X(ICoreWebView2Environment)                                         \
  X(ICoreWebView2EnvironmentOptions)                                  \
  X(ICoreWebView2HttpHeadersCollectionIterator)                       \
  X(ICoreWebView2HttpRequestHeaders)                                  \
  X(ICoreWebView2HttpResponseHeaders)                                 \
  X(ICoreWebView2NavigationCompletedEventArgs)                        \
  X(ICoreWebView2NavigationStartingEventArgs)                         \
  X(ICoreWebView2NewWindowRequestedEventArgs)                         \
  X(ICoreWebView2ProcessFailedEventArgs)                              \
  X(ICoreWebView2ProcessFailedEventArgs2)                             \
  X(ICoreWebView2Settings)                                            \
  X(ICoreWebView2WebMessageReceivedEventArgs)                         \
  X(ICoreWebView2WebResourceRequest)                                  \
  X(ICoreWebView2WebResourceRequestedEventArgs)                       \
  X(ICoreWebView2WebResourceResponse)                                 \
  X(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler) \
  X(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler)        \
  X(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler)       \
  X(ICoreWebView2DocumentTitleChangedEventHandler)                    \
  X(ICoreWebView2ExecuteScriptCompletedHandler)                       \
  X(ICoreWebView2NavigationCompletedEventHandler)                     \
  X(ICoreWebView2NavigationStartingEventHandler)                      \
  X(ICoreWebView2NewWindowRequestedEventHandler)                      \
  X(ICoreWebView2ProcessFailedEventHandler)                           \
  X(ICoreWebView2WebMessageReceivedEventHandler)                      \
  X(ICoreWebView2WebResourceRequestedEventHandler)

VORNA_WEBVIEW2_INTERFACES(VORNA_COM_IID)
VORNA_COM_IID(IStream)
