/*
 * Turns a folder into the asset server of the local origin: a request path becomes a file name,
 * the file is read from disk on each request, and its ending decides the content type and whether
 * the policy is attached.
 */
#include "fixture_assets.h"

#include "base/file.h"

namespace vorna::test {

std::string fixture_csp() {
  // The port is a wildcard because RemoteServer gets a free port at each start.
  return "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: ipc:; "
         "connect-src 'self' ipc://localhost http://127.0.0.1:*; frame-src http://127.0.0.1:*";
}

desktop::AssetServer fixture_assets(std::string dir) {
  return [dir](std::string_view path) -> Result<desktop::Asset> {
    std::string p(path);
    if (p == "/") p = "/index.html";
    if (p.find("..") != std::string::npos) return fail("no such page: " + p);
    auto body = fs::read_file(dir + p);
    if (!body) return fail("no such page: " + p);
    desktop::Asset a;
    auto ends = [&](std::string_view ext) { return p.ends_with(ext); };
    a.content_type = ends(".html")   ? "text/html"
                     : ends(".js")   ? "text/javascript"
                     : ends(".json") ? "application/json"
                     : ends(".css")  ? "text/css"
                                     : "application/octet-stream";
    a.body = std::move(*body);
    if (ends(".html")) a.csp = fixture_csp();
    return a;
  };
}

}  // namespace vorna::test
