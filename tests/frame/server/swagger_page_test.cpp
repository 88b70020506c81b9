// The API browser page, rendered by headless Chromium from the address a
// person types (/swagger, which leads to the folder), loads its files and the
// document.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "platform/log/log.hpp"
#include "support/test_server.hpp"

namespace {

std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

TEST(SwaggerPage, RendersInChromium) {
  const char* chromium = nullptr;
  for (const char* c : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (std::filesystem::exists(c)) chromium = c;
  if (!chromium) GTEST_SKIP() << "chromium is not installed; the page is not rendered";
  if (!std::filesystem::exists(std::string(SOURCE_DIR) + "/node_modules/swagger-ui-dist/swagger-ui-bundle.js"))
    GTEST_SKIP() << "swagger-ui-dist is not installed (scripts/setup)";

  testsupport::TestServer srv;
  std::string sink;
  platform::log::CaptureForTesting(&sink);
  std::string profile = "/tmp/chromium-profile-" + std::to_string(getpid());
  std::string cmd = "timeout 90 " + std::string(chromium) +
                    " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
                    " --disable-background-networking --disable-component-update --disable-sync"
                    " --user-data-dir=" +
                    profile + " --virtual-time-budget=15000 --dump-dom http://127.0.0.1:" + std::to_string(srv.Port()) +
                    "/swagger 2>/dev/null";
  std::string dom = RunCommand(cmd);
  platform::log::CaptureForTesting(nullptr);
  std::filesystem::remove_all(profile);
  // The title and an operation of the document appear only once the page
  // fetched and rendered doc.json.
  EXPECT_NE(dom.find("TEVRAK API"), std::string::npos) << dom.substr(0, 2000);
  EXPECT_NE(dom.find("/auth/login"), std::string::npos);
  EXPECT_NE(sink.find("\"path\":\"/swagger/doc.json\",\"status\":200"), std::string::npos) << sink;
  EXPECT_NE(sink.find("\"path\":\"/swagger/swagger-ui-bundle.js\",\"status\":200"), std::string::npos) << sink;
}

}  // namespace
