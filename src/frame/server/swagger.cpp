/*
 * Loads the API documentation page, its assets and the API document into a map from file name to
 * content type and body, then answers requests from that map alone. The wildcard part of the
 * request path is the key; an empty one leads to the generated index page, an unknown one to a
 * 404. Changes on disk show only once the handler is built again.
 */
#include "frame/server/swagger.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "frame/response/response.hpp"

namespace server {

namespace {

// A file that cannot be opened yields an empty string rather than an error, which the caller uses
// to detect a missing document.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Matches the end of the name, case included: "swagger-ui.css" gives text/css, while "A.PNG" falls
// through to application/octet-stream.
std::string ContentType(const std::string& name) {
  auto ends = [&](const char* ext) {
    std::string e(ext);
    return name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "application/javascript";
  if (ends(".json") || ends(".map")) return "application/json; charset=utf-8";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

struct File {
  std::string type;
  std::string body;
};

// doc_url is pasted unescaped into a JavaScript string literal, so it must hold no quote or
// backslash.
std::string IndexPage(const std::string& doc_url) {
  return R"(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <title>Swagger UI</title>
  <link rel="stylesheet" type="text/css" href="./swagger-ui.css">
  <link rel="icon" type="image/png" href="./favicon-32x32.png" sizes="32x32">
  <style>html{box-sizing:border-box;overflow-y:scroll}*,*:before,*:after{box-sizing:inherit}body{margin:0;background:#fafafa}</style>
</head>
<body>
  <div id="swagger-ui"></div>
  <script src="./swagger-ui-bundle.js" charset="UTF-8"></script>
  <script src="./swagger-ui-standalone-preset.js" charset="UTF-8"></script>
  <script>
    window.onload = function () {
      window.ui = SwaggerUIBundle({
        url: ")" +
         doc_url + R"(",
        dom_id: "#swagger-ui",
        deepLinking: true,
        presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
        plugins: [SwaggerUIBundle.plugins.DownloadUrl],
        layout: "StandaloneLayout"
      });
    };
  </script>
</body>
</html>
)";
}

}  // namespace

platform::http::Handler SwaggerHandler(const std::string& doc_url) {
  // Every file is read once at start-up; only these names are ever served,
  // so no request path reaches the file system.
  auto files = std::make_shared<std::map<std::string, File>>();
  // Relative, so it resolves against the working directory of the process.
  const std::filesystem::path ui_dir = "node_modules/swagger-ui-dist";
  for (const char* name : {"swagger-ui.css", "swagger-ui-bundle.js", "swagger-ui-standalone-preset.js",
                           "favicon-16x16.png", "favicon-32x32.png", "index.css", "oauth2-redirect.html"}) {
    // With the error code, a failed lookup does not throw: the file is left out of the map and its
    // name answers 404.
    std::error_code ec;
    if (std::filesystem::is_regular_file(ui_dir / name, ec))
      (*files)[name] = {ContentType(name), ReadFile(ui_dir / name)};
  }
  (*files)["index.html"] = {"text/html; charset=utf-8", IndexPage(doc_url)};
  std::string doc = ReadFile("docs/swagger.json");
  if (!doc.empty()) (*files)["doc.json"] = {"application/json; charset=utf-8", doc};

  // Copies of the handler share one map, which is only read from here on, so concurrent requests
  // need no lock.
  return [files](platform::http::ResponseWriter& w, platform::http::Request& r) {
    std::string name = r.Param("*");
    if (name.empty()) {
      // The page names its files relative to its own address, so it is
      // served only at an address inside the folder: /swagger leads there.
      if (!r.path.ends_with('/')) {
        // At /swagger the browser would resolve "./swagger-ui.css" to /swagger-ui.css; at
        // /swagger/ it becomes /swagger/swagger-ui.css.
        w.Header().Set("Location", "/swagger/");
        w.WriteHeader(301);
        return;
      }
      name = "index.html";
    }
    auto it = files->find(name);
    if (it == files->end()) {
      response::NotFound(w, "Resource not found");
      return;
    }
    w.Header().Set("Content-Type", it->second.type);
    w.WriteHeader(200);
    w.Write(it->second.body);
  };
}

}  // namespace server
