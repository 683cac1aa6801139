// The desktop's handlers for addresses and files: an address goes to the default application for
// its scheme (GIO reads the user's and the system's associations and starts the application from
// its desktop entry with an argument vector, never through a shell); an item is shown by the file
// manager's org.freedesktop.FileManager1 ShowItems on the session bus, with the item selected,
// else its folder is opened as an address.
//
// Threads: the loop thread, whose main context gets the answers; `done` runs there once. What it
// throws is caught and reported through `diag`.
#pragma once

#include <functional>
#include <string>

#include "base/diagnostics.h"
#include "base/error.h"

namespace vorna::desktop::gtk {

// "the address could not be opened: <GIO's error>".
void open_url(const std::string& url, std::function<void(Status)> done, Diagnostics diag);
// `path` is absolute. "the folder could not be shown: <GIO's error>" when neither works.
void reveal_item(const std::string& path, std::function<void(Status)> done, Diagnostics diag);

}  // namespace vorna::desktop::gtk
