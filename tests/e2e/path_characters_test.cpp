// Paths that the dashboard's page sends to `cindral web`: one holding a NUL
// (which would end the name the system sees early) or another control
// character is refused, and nothing is written, read or started.
#include <gtest/gtest.h>

#include <string>

#include "serve_support.h"
#include "support/files.h"
#include "support/text_files.h"
#include "web_support.h"

namespace cindral::testing {
namespace {

class PathCharactersTest : public ServeTestBase {};

TEST_F(PathCharactersTest, APathHoldingAControlCharacterIsRefused) {
  testsupport::WriteFile(project() / "job.yaml", "version: \"0.3\"\nconcurrency: 2\n");
  WebProcess web(svc_, project(), home());
  const int port = web.WaitServing();
  ASSERT_NE(port, 0) << web.Child().OutputSoFar();
  const std::string invalid = R"({"error":"Invalid path. Must be relative to workspace."})";
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    std::string reply;
  };
  const Case cases[] = {
      {"saveYaml, a NUL", "/v1/saveYaml", R"({"relativePath":"victim.txt\u0000.yaml","yamlContent":{"a":1}})",
       invalid},
      {"saveYaml, an escape", "/v1/saveYaml", R"({"relativePath":"a\u001b[2J.yaml","yamlContent":{"a":1}})",
       invalid},
      {"saveYaml, a line feed", "/v1/saveYaml", R"({"relativePath":"b\n.yaml","yamlContent":{"a":1}})", invalid},
      {"saveYaml, a delete", "/v1/saveYaml", R"({"relativePath":"c\u007f.yaml","yamlContent":{"a":1}})", invalid},
      {"loadYaml, a NUL", "/v1/loadYaml", R"({"filePath":"job.yaml\u0000.txt"})",
       R"({"status":"failed","message":"Failed to read file: open \"job.yaml\\x00.txt\": invalid argument"})"},
      {"runTests, a NUL in the job file's path", "/v1/runTests",
       R"({"username":"u","key":"k","env":"prod","config":"job.yaml\u0000 --key=x"})",
       R"({"error":"Invalid request body"})"},
  };
  for (const auto& c : cases) {
    auto r = Client(port).Post(c.path, c.body, "application/json");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 400) << c.name << ": " << r->body;
    EXPECT_EQ(r->body, c.reply) << c.name;
  }
  // Nothing was written (the log aside) and no run was started.
  for (const auto& [name, content] : testsupport::FilesBelow(project())) {
    EXPECT_TRUE(name == "job.yaml" || name.starts_with("cindral-cli")) << name;
  }
  auto run = web.Interrupt();
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_FALSE(Has(run.out, "Starting test execution")) << run.out;
}

}  // namespace
}  // namespace cindral::testing
