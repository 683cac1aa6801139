// The local origin of the GUI tests: small pages under tests/gui/pages, read from disk, served with
// a content security policy that allows no inline script.
#pragma once

#include <string>

#include "desktop/gtk/gtk_app.h"

namespace vorna::test {

// The policy every fixture page is served with.
std::string fixture_csp();
// Serves the files of `dir`; "/" is "/index.html". Unknown paths fail (the backend answers 404).
desktop::AssetServer fixture_assets(std::string dir);

}  // namespace vorna::test
