// `cindral web` end to end: the dashboard link and metadata, job files saved
// inside the workspace, and test runs of the client's own executable with the
// key in the child's environment only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "demo_support.h"
#include "pkg/yamlconfigmanager/limits.h"
#include "serve_support.h"
#include "support/files.h"
#include "support/marked_processes.h"
#include "support/temp_dir.h"
#include "web_support.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

// The processes whose parent is pid, but for the keeper that watches what
// the client starts.
std::vector<int> ChildrenOf(int pid) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid && state != "Z" && stat.find("(cindral-keeper)") == std::string::npos) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

bool Alive(int pid) { return ::kill(pid, 0) == 0 && ReadFile("/proc/" + std::to_string(pid) + "/stat").find(") Z") == std::string::npos; }

// Starts a run through web's route; once it is web's only run and busy()
// holds, its process id. 0 when that did not come about.
int StartedRun(WebProcess& web, int port, const std::string& body, const std::function<bool()>& busy) {
  auto r = Client(port).Post("/v1/runTests", body, "application/json");
  if (!r || r->status != 200) return 0;
  std::vector<int> runs;
  const bool started = ChildProcess::WaitUntil(
      [&] {
        runs = ChildrenOf(web.Child().Pid());
        return runs.size() == 1 && busy();
      },
      std::chrono::seconds(60));
  return started ? runs.front() : 0;
}

class WebTest : public ServeTestBase {
 protected:
  fs::path workspace() const { return project(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(svc_.Port()); }
};

TEST_F(WebTest, LinkMetadataAndWhoMayCall) {
  const int port = FreePort();
  const std::string p = std::to_string(port);
  WebProcess web(svc_, workspace(), home(), {.args = {"--web-server-port", p}});
  ASSERT_EQ(web.WaitServing(), port) << web.Child().OutputSoFar();

  auto cli = Client(port);
  auto r = cli.Get("/v1/metadata", {{"Origin", origin()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, nlohmann::ordered_json({{"port", p}, {"workspace", workspace().string()}}).dump());
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), origin());
  r = Client(port).Get("/v1/metadata", {{"Origin", "https://evil.example"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  r = Client(port).Get("/v1/metadata", {{"Host", "evil.example"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  r = Client(port).Get("/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(ListeningAddresses(port), std::set<std::string>{kLoopbackHex});

  auto run = web.Interrupt();
  EXPECT_EQ(run.exit_code, 0) << run.out;
  const std::string start = "Starting integrated server (API) at " + origin() + "/cindral/cli-gui?apiPort=" + p;
  const auto at = run.out.find(start);
  ASSERT_NE(at, std::string::npos) << run.out;
  const auto tip = run.out.find("Tip: You can use the flag \"--web-server-port <port>\" to run on custom port.");
  EXPECT_GT(tip, at) << run.out;
  EXPECT_NE(run.out.find("Shutting down integrated server..."), std::string::npos) << run.out;
}

TEST_F(WebTest, PortChosenOrTaken) {
  {
    WebProcess web(svc_, workspace(), home());
    const int port = web.WaitServing();
    ASSERT_NE(port, 0) << web.Child().OutputSoFar();
    auto r = Client(port).Get("/v1/metadata");
    ASSERT_TRUE(r);
    EXPECT_EQ(nlohmann::json::parse(r->body)["port"], std::to_string(port));
    EXPECT_EQ(web.Interrupt().exit_code, 0);
  }
  {
    testsupport::HeldPort held;
    const std::string p = std::to_string(held.port());
    WebProcess web(svc_, workspace(), home(), {.args = {"--web-server-port", p}});
    auto run = web.Child().Wait();
    EXPECT_EQ(run.exit_code, 1) << run.out;
    const auto start = run.out.find("Starting integrated server (API) at ");
    const auto tip = run.out.find("Tip: You can use the flag");
    const auto taken = run.out.find("Port " + p +
                                    " is already in use. Please use the flag \"--web-server-port <port>\" to specify "
                                    "a different free port.");
    ASSERT_NE(start, std::string::npos) << run.out;
    EXPECT_LT(start, tip) << run.out;
    EXPECT_LT(tip, taken) << run.out;
    EXPECT_NE(taken, std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Failed to start server: "), std::string::npos) << run.out;
  }
  {
    // Without the test seam, the dashboard of a named development environment.
    const int port = FreePort();
    WebProcess web(svc_, workspace(), home(),
                   {.args = {"--env", "dev", "--env-name", "qa1", "--web-server-port", std::to_string(port)},
                    .seam = false});
    ASSERT_EQ(web.WaitServing(), port) << web.Child().OutputSoFar();
    auto run = web.Interrupt();
    EXPECT_NE(run.out.find("https://qa1.dashboard.dev.cindral.example/cindral/cli-gui?apiPort=" +
                           std::to_string(port)),
              std::string::npos)
        << run.out;
  }
}

// Every dashboard the settings name may call: the environment's, the
// fallback dashboard, and an on-premises host's with and without its port.
TEST_F(WebTest, EveryDashboardOfTheSettingsMayCall) {
  const int port = FreePort();
  WebProcess web(svc_, workspace(), home(),
                 {.args = {"--web-server-port", std::to_string(port), "--onprem-host", "api-acme.corp.example:8443"},
                  .env = {{"BRS_USER!", ""}, {"MV_USERNAME!", ""}, {"MV_ACCESS_KEY!", ""}},
                  .seam = false,
                  .credentials = false});
  ASSERT_EQ(web.WaitServing(), port) << web.Child().OutputSoFar();
  struct Case {
    std::string origin;
    int status;
  };
  const Case cases[] = {
      {"https://dashboard.cindral.example", 200},
      {"https://app.cindral.example", 200},
      {"https://acme-dashboard.corp.example:8443", 200},
      {"https://acme-dashboard.corp.example", 200},
      {"https://acme-dashboard.corp.example:8444", 403},
      {"http://app.cindral.example", 403},
      {"https://evil.example", 403},
  };
  for (const auto& c : cases) {
    auto r = Client(port).Get("/v1/metadata", {{"Origin", c.origin}});
    ASSERT_TRUE(r) << c.origin;
    EXPECT_EQ(r->status, c.status) << c.origin;
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), c.status == 200 ? c.origin : "") << c.origin;
  }
  // A page of another site without an Origin (an image) gets nothing.
  auto r = Client(port).Get("/v1/metadata", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "image"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body.find("workspace"), std::string::npos);
  EXPECT_EQ(web.Interrupt().exit_code, 0);
}

TEST_F(WebTest, InAContainerItListensEverywhereAndKeepsItsChecks) {
  const int port = FreePort();
  WebProcess web(svc_, workspace(), home(),
                 {.args = {"--web-server-port", std::to_string(port)}, .env = {{"CLI_DOCKER_MODE", "true"}}});
  ASSERT_EQ(web.WaitServing(), port) << web.Child().OutputSoFar();
  EXPECT_EQ(ListeningAddresses(port), std::set<std::string>{kAnyHex});
  auto r = Client(port).Get("/v1/metadata", {{"Host", "localhost:" + std::to_string(port + 1)}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  r = Client(port).Get("/v1/metadata", {{"Host", "evil.example"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  r = Client(port).Get("/v1/metadata", {{"Origin", "https://evil.example"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(web.Interrupt().exit_code, 0);
}

TEST_F(WebTest, SaveYamlWritesInsideTheWorkspaceOnly) {
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside);
  WriteFile(outside / "x.yaml", "untouched\n");
  fs::create_directory_symlink(outside, workspace() / "out");
  fs::create_symlink(outside / "x.yaml", workspace() / "linked.yaml");
  WriteFile(workspace() / "shared.yaml", "old\n");
  fs::permissions(workspace() / "shared.yaml", fs::perms(0644));

  WebProcess web(svc_, workspace(), home());
  const int port = web.WaitServing();
  ASSERT_NE(port, 0) << web.Child().OutputSoFar();

  const std::string ws = workspace().string();
  const std::string invalid = R"({"error":"Invalid path. Must be relative to workspace."})";
  auto saved = [&](const std::string& rel) {
    return nlohmann::ordered_json(
               {{"status", "success"}, {"message", "YAML file saved successfully"}, {"path", ws + "/" + rel}})
        .dump();
  };
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string reply;    // exact, or the start of the reply when it ends in '*'
    std::string file{};   // with 200: the file below the workspace
    std::string text{};   // and its content
    int mode = 0600;
  };
  // Refused bodies write no file: each names one that must stay missing.
  const std::string nulDocument = R"({"relativePath":"nul.yaml","yamlContent":{"a":1}})";
  const std::string largeContent = nlohmann::json{{"relativePath", "large.yaml"},
                                                  {"yamlContent", {{"l", std::vector<int>(800'000, 1)}}}}.dump();
  const std::string largeBody = R"({"relativePath":"larger.yaml","yamlContent":")" +
                                std::string(2 * yamlconfigmanager::kMaxJobFileBytes, 'x') + R"("})";
  const std::vector<Case> cases = {
      {"a new folder and file", R"({"relativePath":"configs/run.yaml","yamlContent":{"a":1}})", 200,
       saved("configs/run.yaml"), "configs/run.yaml", "a: 1\n"},
      {"a job file", R"({"relativePath":"job.yaml","yamlContent":{"version":"0.3","concurrency":2}})", 200,
       saved("job.yaml"), "job.yaml", "concurrency: 2\nversion: \"0.3\"\n"},
      {"a name climbing out after cleaning", R"({"relativePath":"a/../x.yaml","yamlContent":{"b":true}})", 200,
       saved("x.yaml"), "x.yaml", "b: true\n"},
      {"an existing file keeps its mode", R"({"relativePath":"shared.yaml","yamlContent":{"c":"d"}})", 200,
       saved("shared.yaml"), "shared.yaml", "c: d\n", 0644},
      {"up one", R"({"relativePath":"../x.yaml","yamlContent":{}})", 400, invalid},
      {"up past the start", R"({"relativePath":"a/../../x.yaml","yamlContent":{}})", 400, invalid},
      {"two dots in a name", R"({"relativePath":"a..b.yaml","yamlContent":{}})", 400, invalid},
      {"absolute", R"({"relativePath":"/srv/x.yaml","yamlContent":{}})", 400, invalid},
      {"through a linked folder", R"({"relativePath":"out/x.yaml","yamlContent":{"e":1}})", 400, invalid},
      {"through a linked folder, deeper", R"({"relativePath":"out/new/x.yaml","yamlContent":{"e":1}})", 400,
       invalid},
      {"onto a linked file", R"({"relativePath":"linked.yaml","yamlContent":{"e":1}})", 400, invalid},
      {"content null", R"({"relativePath":"n.yaml","yamlContent":null})", 400,
       R"({"error":"Invalid request body","details":"yamlContent is required"})"},
      {"content missing", R"({"relativePath":"n.yaml"})", 400,
       R"({"error":"Invalid request body","details":"yamlContent is required"})"},
      {"path missing", R"({"yamlContent":{}})", 400,
       R"({"error":"Invalid request body","details":"relativePath is required"})"},
      {"not JSON", "relativePath", 400, R"({"error":"Invalid request body","details":"[json.exception.parse_error*)"},
      {"a NUL and more after the document", nulDocument + std::string(std::string_view("\0garbage", 8)), 400,
       R"({"error":"Invalid request body","details":"[json.exception.parse_error.101] parse error at line 1, )"
       "column " + std::to_string(nulDocument.size() + 1) +
           R"(: syntax error while parsing value - invalid literal; last read: '<U+0000>'; expected end of input"})"},
      {"content whose YAML passes the job-file limit", largeContent, 400,
       R"({"error":"Failed to convert JSON to YAML","details":"the YAML form is larger than )" +
           std::to_string(yamlconfigmanager::kMaxJobFileBytes) + R"( bytes"})"},
      {"a body of twice the job-file limit", largeBody, 413,
       R"x({"error":"request body too large: POST /v1/saveYaml takes at most 4 MiB (4194304 bytes)"})x"},
      {"onto a folder", R"({"relativePath":"configs","yamlContent":{}})", 500,
       R"({"error":"Failed to write file","details":"open )" + ws + R"(/configs: Is a directory"})"},
      {"under a file", R"({"relativePath":"job.yaml/x.yaml","yamlContent":{}})", 500,
       R"({"error":"Failed to create directory","details":"mkdir )" + ws + R"(/job.yaml: Not a directory"})"},
  };
  for (const auto& c : cases) {
    auto r = Client(port).Post("/v1/saveYaml", c.body, "application/json");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    if (c.reply.ends_with('*')) {
      EXPECT_TRUE(r->body.starts_with(c.reply.substr(0, c.reply.size() - 1))) << c.name << ": " << r->body;
    } else {
      EXPECT_EQ(r->body, c.reply) << c.name;
    }
    if (c.file.empty()) continue;
    EXPECT_EQ(ReadFile(workspace() / c.file), c.text) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat((workspace() / c.file).c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 0777, static_cast<unsigned>(c.mode)) << c.name;
  }
  for (const char* refused : {"nul.yaml", "large.yaml", "larger.yaml"}) {
    EXPECT_FALSE(fs::exists(workspace() / refused)) << refused;
  }
  // Nothing went through the links, and no temporary file is left.
  EXPECT_EQ(ReadFile(outside / "x.yaml"), "untouched\n");
  EXPECT_EQ(testsupport::FilesBelow(outside).size(), 1u);
  for (const auto& e : fs::recursive_directory_iterator(workspace())) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }

  // A saved job file is listed and loads.
  auto r = Client(port).Get("/v1/fetchYaml");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"status":"success","data":["job.yaml"]})");
  r = Client(port).Post("/v1/loadYaml", R"({"filePath":"job.yaml"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(nlohmann::json::parse(r->body)["data"]["concurrency"], 2) << r->body;
  EXPECT_EQ(web.Interrupt().exit_code, 0);
}

// The page opens a job file (its key shown masked) and saves it back: the
// file keeps its key, and a new file gets none rather than the mask.
TEST_F(WebTest, OpenAndSaveKeepsTheKey) {
  WriteFile(workspace() / "job.yaml", "version: \"0.3\"\nkey: s3cr3t-Key\nconcurrency: 2\nrunson: linux\n");
  WebProcess web(svc_, workspace(), home());
  const int port = web.WaitServing();
  ASSERT_NE(port, 0) << web.Child().OutputSoFar();

  auto r = Client(port).Post("/v1/loadYaml", R"({"filePath":"job.yaml"})", "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto data = nlohmann::json::parse(r->body)["data"];
  EXPECT_EQ(data["key"], "********");
  data["concurrency"] = 3;
  for (const std::string name : {"job.yaml", "copy.yaml"}) {
    nlohmann::json body = {{"relativePath", name}, {"yamlContent", data}};
    r = Client(port).Post("/v1/saveYaml", body.dump(), "application/json");
    ASSERT_TRUE(r) << name;
    ASSERT_EQ(r->status, 200) << name << ": " << r->body;
    EXPECT_EQ(r->body.find("s3cr3t"), std::string::npos);
  }
  const std::string saved = ReadFile(workspace() / "job.yaml");
  EXPECT_NE(saved.find("key: s3cr3t-Key\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("concurrency: 3\n"), std::string::npos) << saved;
  const std::string copy = ReadFile(workspace() / "copy.yaml");
  EXPECT_EQ(copy.find("key"), std::string::npos) << copy;
  EXPECT_EQ(copy.find("****"), std::string::npos) << copy;
  // A key the page did change is saved as given.
  data["key"] = "new-key";
  r = Client(port).Post("/v1/saveYaml", nlohmann::json({{"relativePath", "job.yaml"}, {"yamlContent", data}}).dump(),
                        "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_NE(ReadFile(workspace() / "job.yaml").find("key: new-key\n"), std::string::npos);

  auto run = web.Interrupt();
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out.find("s3cr3t"), std::string::npos) << run.out;
  EXPECT_EQ(ReadFile(workspace() / "cindral-cli.log").find("s3cr3t"), std::string::npos);
}

// Whatever saveYaml accepts, the job-file endpoints read back; and one entry
// that cannot be read does not sink the list of the others.
TEST_F(WebTest, SavedFilesReadBackAndABadEntryDoesNotSinkTheList) {
  WebProcess web(svc_, workspace(), home());
  const int port = web.WaitServing();
  ASSERT_NE(port, 0) << web.Child().OutputSoFar();
  auto save = [&](const std::string& rel, const nlohmann::json& content) {
    return Client(port).Post("/v1/saveYaml", nlohmann::json({{"relativePath", rel}, {"yamlContent", content}}).dump(),
                             "application/json");
  };
  const std::string c1 = "a\u0080b\u0085c\u009f";
  const std::string longKey(1500, 'k');
  // Non-characters are saved so that the file loads (what the loaded form
  // then shows of them is the job record's own YAML form's business).
  nlohmann::json job = {{"version", "0.3"},
                        {"runson", c1},
                        {"cacheKey", "x\ufffe\uffff\u2028"},
                        {"env", {{"MULTI", "one\n" + c1 + "\n"}, {longKey, "v"}}}};
  // Content nested past the bound of bodies is refused as the caller's
  // fault, with one message at every depth past it; just inside it, the
  // content is saved.
  // Read from its text: built level by level, each level would copy the
  // ones below it, which takes minutes in a sanitizer build.
  auto nested = [](int levels) {
    return nlohmann::json::parse(std::string(static_cast<std::size_t>(levels), '[') + "1" +
                                 std::string(static_cast<std::size_t>(levels), ']'));
  };
  const std::string tooDeep =
      R"x({"error":"Invalid request body","details":"value nested too deeply (more than 256 levels)"})x";
  for (int levels : {255, 256, 300, 5000}) {
    SCOPED_TRACE(std::to_string(levels) + " levels in the content");
    auto r = save("deep.yaml", {{"a", nested(levels - 1)}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, levels < 256 ? 200 : 400) << r->body;
    if (levels < 256) {
      EXPECT_EQ(Client(port).Post("/v1/loadYaml", R"({"filePath":"deep.yaml"})", "application/json")->status, 200);
      fs::remove(workspace() / "deep.yaml");
    } else {
      EXPECT_EQ(r->body, tooDeep);
      EXPECT_FALSE(fs::exists(workspace() / "deep.yaml"));
    }
  }
  auto r = save("c1.yaml", job);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  r = Client(port).Post("/v1/loadYaml", R"({"filePath":"c1.yaml"})", "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body << "\n" << ReadFile(workspace() / "c1.yaml");
  auto data = nlohmann::json::parse(r->body)["data"];
  EXPECT_EQ(data["runson"], c1);
  EXPECT_EQ(data["env"]["MULTI"], "one\n" + c1 + "\n");
  EXPECT_EQ(data["env"][longKey], "v");

  // A folder below the workspace whose path is too long to open again.
  std::string deep;
  while (deep.size() < 4300) deep += std::string(200, 'd') + "/";
  r = save(deep + "deep.yaml", {{"version", "0.3"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  r = Client(port).Get("/v1/fetchYaml");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, R"({"status":"success","data":["c1.yaml"]})");
  EXPECT_EQ(web.Interrupt().exit_code, 0);
}

TEST_F(WebTest, RunTestsStartsThisClientWithTheKeyInItsEnvironment) {
  // A program planted in the workspace must never run.
  WriteFile(workspace() / "cindral", "#!/bin/sh\ntouch \"$(dirname \"$0\")/planted-ran\"\n");
  fs::permissions(workspace() / "cindral", fs::perms(0755));

  WebProcess web(svc_, workspace(), home(), {.env = {{"PATH", workspace().string() + ":/usr/bin:/bin"}}});
  const int port = web.WaitServing();
  ASSERT_NE(port, 0) << web.Child().OutputSoFar();
  // Every call of a child waits, so the child stays alive.
  svc_.Set("*", "/*", fakeservice::Reply(200, "{}").Hang());

  auto r = Client(port).Post("/v1/runTests", R"({"username":"u1","key":"k1"})", "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto reply = nlohmann::json::parse(r->body);
  const int first = reply["port"];
  EXPECT_EQ(reply["status"], "started");
  EXPECT_EQ(reply["command"], "cindral [--verbose --user u1 --key ******** --env  --config  --server-port " +
                                  std::to_string(first) + "]");
  EXPECT_EQ(r->body.find("k1"), std::string::npos);

  // Without an environment that child ends at once; in "prod" a child stays
  // alive, held by the stand-in.
  std::set<int> ports{first};
  for (const std::string user : {"u2", "-x"}) {
    r = Client(port).Post("/v1/runTests", R"({"username":")" + user + R"(","key":"k1","env":"prod"})",
                          "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    ports.insert(nlohmann::json::parse(r->body)["port"].get<int>());
  }
  EXPECT_EQ(ports.size(), 3u);

  // Both reach the stand-in, as "-x" too, with the key they were given.
  std::vector<int> children;
  ASSERT_TRUE(ChildProcess::WaitUntil(
      [&] {
        std::set<std::string> users;
        for (const auto& q : svc_.Requests()) {
          auto [user, key] = q.BasicAuth();
          if (key == "k1") users.insert(user);
        }
        children = ChildrenOf(web.Child().Pid());
        return users.contains("u2") && users.contains("-x") && children.size() == 2;
      },
      std::chrono::seconds(60)))
      << web.Child().OutputSoFar();
  for (int pid : children) {
    const std::string proc = "/proc/" + std::to_string(pid);
    EXPECT_EQ(fs::read_symlink(proc + "/exe"), fs::canonical(CINDRAL_BINARY));
    const std::string cmdline = ReadFile(proc + "/cmdline");
    EXPECT_EQ(cmdline.find("k1"), std::string::npos) << cmdline;
    const std::string environ = std::string(1, '\0') + ReadFile(proc + "/environ");
    EXPECT_NE(environ.find(std::string("\0BRS_KEY=k1\0", 12)), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(workspace() / "planted-ran"));

  auto run = web.Interrupt();
  EXPECT_EQ(run.exit_code, 0) << run.out;
  for (int pid : children) EXPECT_FALSE(Alive(pid)) << pid;
  EXPECT_NE(run.out.find("Starting test execution with command: cindral [--verbose --user u1 --key ********"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("k1"), std::string::npos) << run.out;
  EXPECT_EQ(ReadFile(workspace() / "cindral-cli.log").find("k1"), std::string::npos);
  EXPECT_FALSE(fs::exists(workspace() / "planted-ran"));
}

TEST_F(WebTest, RunTestsRefusesABodyItCannotRead) {
  WebProcess web(svc_, workspace(), home());
  const int port = web.WaitServing();
  ASSERT_NE(port, 0) << web.Child().OutputSoFar();
  for (const std::string body : {"not json", R"({"username":3})", "[]"}) {
    auto r = Client(port).Post("/v1/runTests", body, "application/json");
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->status, 400) << body;
    EXPECT_EQ(r->body, R"({"error":"Invalid request body"})") << body;
  }
  EXPECT_TRUE(ChildrenOf(web.Child().Pid()).empty());
  EXPECT_EQ(web.Interrupt().exit_code, 0);
}

// A closed terminal's hangup stops web as the interrupt does, and with it
// the runs it started: they live in process groups of their own, which the
// hangup does not reach, and would go on without it.
TEST_F(WebTest, HangupStopsItAndTheRunsItStarted) {
  WebProcess web(svc_, workspace(), home());
  const int port = web.WaitServing();
  ASSERT_NE(port, 0) << web.Child().OutputSoFar();
  // Every call of the run waits, so the run stays alive.
  svc_.Set("*", "/*", fakeservice::Reply(200, "{}").Hang());
  const int run = StartedRun(web, port, R"({"username":"u1","key":"k1","env":"prod"})", [&] {
    auto asked = svc_.Requests();
    return std::any_of(asked.begin(), asked.end(), [](const auto& q) { return q.BasicAuth().second == "k1"; });
  });
  ASSERT_NE(run, 0) << web.Child().OutputSoFar();

  web.Child().Signal(SIGHUP);
  auto end = web.Child().WaitFor(std::chrono::seconds(60));
  ASSERT_TRUE(end) << "web did not end: " << web.Child().OutputSoFar();
  EXPECT_EQ(end->exit_code, 0) << end->out;
  EXPECT_FALSE(Alive(run)) << run;
}

// A run that web started, of the README's demonstration job, ends as Ctrl-C
// ends a run when web is stopped (its job aborted, its commands stopped), and
// also when web is killed outright, by web's keeper.
class WebRunStopTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(StartDemo(svc_, tmp_.path() / "home", workspace())); }
  fs::path workspace() const { return tmp_.path() / "project"; }

  fakeservice::FakeService svc_;
  testsupport::TempDir tmp_{"cindral-web-run"};
};

TEST_F(WebRunStopTest, AStoppedOrKilledWebStopsItsRunsAsCtrlCDoes) {
  constexpr const char* kJob = "8a6e0f5c-2b1d-4e7a-9c3f-5d2b7e9a1c04";
  const std::string abort_route = std::string("/orchestrator/v1.0/abort/") + kJob;
  // A job that does not end: running, and the stream holds.
  const nlohmann::json running = {{"jobId", kJob}, {"status", "running"}};
  svc_.Set("GET", "/api/v1/sse/cindral",
           fakeservice::Reply::Stream({{"connection", "{}"}, {"JOB_UPDATED", running.dump()}},
                                      fakeservice::StreamEnd::kHold)
               .Forever());
  const nlohmann::json data = {{"id", kJob},          {"org_id", "7"},
                               {"status", "running"}, {"remark", ""},
                               {"created_at", "2026-01-05T10:00:00Z"}, {"start_time", "2026-01-05T10:00:01Z"},
                               {"tasks", nlohmann::json::array()}};
  svc_.Set("GET", std::string("/tovald/v1.0/job/") + kJob,
           fakeservice::Reply(200, nlohmann::json{{"status", "success"}, {"data", data}}.dump()).Forever());
  const std::string job = ReadFile(workspace() / "cindral.yaml");
  struct Case {
    const char* name;
    int signal;        // to web
    bool before_all;   // stopped during a local "beforeAll" command, else while tracking the job
  };
  const Case cases[] = {{"interrupted while tracking", SIGINT, false},
                        {"interrupted during beforeAll", SIGINT, true},
                        {"killed while tracking", SIGKILL, false},
                        {"killed during beforeAll", SIGKILL, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.ClearLog();
    const std::string tag = std::to_string(::getpid()) + std::to_string(n++);
    const std::vector<std::string> markers = {"sleep 43." + tag, "sleep 44." + tag};
    testsupport::KillMarkedAtEnd cleanup(markers);
    std::ofstream(workspace() / "cindral.yaml", std::ios::trunc)
        << job
        << (c.before_all ? "globalPre:\n  mode: local\n  commands:\n    - sh -c '" + markers[0] + "' & " + markers[1] + "\n"
                         : "");

    // At real waits: the run has its whole grace to abort its job.
    WebProcess web(svc_, workspace(), tmp_.path() / "home", {.wait_scale = "1"});
    const int port = web.WaitServing();
    ASSERT_NE(port, 0) << web.Child().OutputSoFar();
    const int run = StartedRun(web, port, R"({"username":"u1","key":"k1","env":"prod","config":"cindral.yaml"})", [&] {
      return c.before_all ? testsupport::AllRunning(markers)
                          : !svc_.RequestsTo("POST", "/dispatcher/api/dispatcher").empty();
    });
    ASSERT_NE(run, 0) << web.Child().OutputSoFar();

    web.Child().Signal(c.signal);
    auto end = web.Child().WaitFor(std::chrono::seconds(60));
    ASSERT_TRUE(end) << "web did not end: " << web.Child().OutputSoFar();
    // Stopped, web ends as it always does.
    if (c.signal == SIGINT) {
      EXPECT_EQ(end->exit_code, 0) << end->out;
    }
    EXPECT_TRUE(ChildProcess::WaitUntil([&] { return !Alive(run); }, std::chrono::seconds(15)))
        << "the run outlived web";
    EXPECT_TRUE(ChildProcess::WaitUntil([&] { return testsupport::ProcessesMarked(markers).empty(); },
                                        std::chrono::seconds(15)))
        << "left running:\n" << testsupport::Listed(testsupport::ProcessesMarked(markers));
    if (!c.before_all) {
      EXPECT_TRUE(ChildProcess::WaitUntil([&] { return !svc_.RequestsTo("PUT", abort_route).empty(); },
                                          std::chrono::seconds(15)))
          << "the job was not aborted";
    }
  }
}

// The terminate signal, which service managers and container stops send,
// stops web as Ctrl-C does: a save caught while its temporary copy is written
// ends whole, or, when web's stop runs out of time first, the forced end
// removes the copy. Either way no temporary file is left, and the job file is
// never part written.
TEST_F(WebTest, TerminateDuringASaveLeavesNoTemporaryFile) {
  nlohmann::ordered_json content = nlohmann::ordered_json::object();
  // As large as a saved job file may be, so the copy takes a while to write.
  const int keys = static_cast<int>((yamlconfigmanager::kMaxJobFileBytes - 65536) / 3016);
  for (int i = 0; i < keys; ++i) content["meta"]["k" + std::to_string(1000000 + i)] = std::string(3000, 'x');
  const std::string body =
      nlohmann::ordered_json{{"relativePath", "big.yaml"}, {"yamlContent", content}}.dump();
  const std::string last = "k" + std::to_string(1000000 + keys - 1) + ": " + std::string(3000, 'x') + "\n";
  auto temporary = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(workspace())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".big.yaml.") && name.ends_with(".tmp")) out.push_back(e.path());
    }
    return out;
  };
  struct Case {
    const char* name;
    const char* scale;  // web's wait scale: its 5 s stop, scaled
    int exit_code;
  };
  // The stop that runs out ends as web's stop does: "context deadline exceeded".
  const Case cases[] = {{"the save ends within the stop", "0.2", 0}, {"the stop runs out first", "0.0001", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(workspace() / "big.yaml");
    WebProcess web(svc_, workspace(), home(), WebOptions{.wait_scale = c.scale});
    const int port = web.WaitServing();
    ASSERT_NE(port, 0) << web.Child().OutputSoFar();
    const int pid = web.Child().Pid();
    // Saves until one is caught, and held, while its copy is on disk.
    bool caught = false;
    std::vector<std::jthread> posts;
    for (int attempt = 0; attempt < 30 && !caught; ++attempt) {
      auto answered = std::make_shared<std::atomic<bool>>(false);
      posts.emplace_back([&body, answered, port] {
        auto client = Client(port);
        client.set_read_timeout(120, 0);
        (void)client.Post("/v1/saveYaml", body, "application/json");
        *answered = true;
      });
      while (!*answered && !caught) {
        if (temporary().empty()) continue;
        ::kill(pid, SIGSTOP);
        caught = !temporary().empty();
        if (!caught) ::kill(pid, SIGCONT);
      }
      if (!caught) posts.back().join();
    }
    ASSERT_TRUE(caught) << "no save was caught while its copy was written";
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);
    auto r = web.Child().WaitFor(std::chrono::seconds(60));
    ASSERT_TRUE(r) << "web did not end: " << web.Child().OutputSoFar();
    posts.clear();
    EXPECT_EQ(r->exit_code, c.exit_code) << r->out;
    EXPECT_EQ(temporary(), std::vector<fs::path>{}) << r->out;
    if (fs::exists(workspace() / "big.yaml")) {
      EXPECT_TRUE(ReadFile(workspace() / "big.yaml").ends_with(last)) << "the job file is part written";
    }
  }
}

}  // namespace
}  // namespace cindral::testing
