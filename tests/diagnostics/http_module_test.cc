// libcurl is mapped only once a request needs it, and a module that does not
// load fails requests as a transport failure does, saying why once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "diagnostics/cert_pin_store.h"
#include "diagnostics/http_client.h"
#include "os/https_module_loader.h"
#include "support/log_capture.h"
#include "support/mapped_files.h"
#include "support/test_https_server.h"

namespace halvit {
namespace {

namespace fs = std::filesystem;

using testing::mappedFiles;

TEST(HttpModule, LibcurlIsMappedOnlyOnceARequestNeedsIt) {
  testing::LogCapture logs("http-module");
  setCertPinStore(std::make_shared<MemoryCertPinStore>());
  for (const char* library : {"libcurl", "halvit-https"})
    EXPECT_EQ(mappedFiles().find(library), std::string::npos) << library << " mapped before any request";

  test::TestHttpsServer server;
  server.on("/api/server-time", test::reply(200, "{\"t\":1}"));
  const std::string url = server.baseUrl() + "/api/server-time";
  const fs::path bad = testing::freshFolder("http-module-file") / "not-a-module.so";
  std::ofstream(bad) << "not a shared object\n";
  ::setenv("HALVIT_HTTPS_MODULE", bad.c_str(), 1);
  std::string reason;
  ASSERT_EQ(os::loadHttpsModule(&reason), nullptr);
  ASSERT_NE(reason.find("not-a-module.so"), std::string::npos) << reason;
  // Every request then fails before it reaches the wire, like an unreachable
  // server: no status, no body; the reason is logged at the first only.
  for (int i = 0; i < 2; ++i) {
    const HttpResponse r = httpRequest("POST", url, {}, "{}", 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_TRUE(server.requests().empty());
  const auto told = logs.settledLines("the HTTPS library did not load");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("[http] POST " + url + " failed"), std::string::npos) << told[0];
  EXPECT_NE(told[0].find(reason), std::string::npos) << told[0];
  EXPECT_EQ(mappedFiles().find("libcurl"), std::string::npos);

  // Tried again at the next request: once the module loads, requests go out.
  ::unsetenv("HALVIT_HTTPS_MODULE");
  const HttpResponse r = httpRequest("GET", url, {}, "", 0);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"t\":1}");
  EXPECT_EQ(server.requests("/api/server-time").size(), 1u);
  EXPECT_NE(mappedFiles().find("/halvit-https.so"), std::string::npos);
  EXPECT_NE(mappedFiles().find("/libcurl"), std::string::npos);
  fs::remove_all(bad.parent_path());
}

}  // namespace
}  // namespace halvit
