// Request bodies and servers short of memory, through `cindral serve` and
// `cindral web`: each route takes bodies up to what it carries and refuses a
// larger one with 413 and the route's JSON reason; under an address-space
// limit every request is answered (with its result, or 503 and the reason)
// and the server goes on answering; the peak of each route's largest body,
// and of 16 such requests at once, stays within a bound of its own; a filter
// over a test tree of tens of megabytes in a server held to 1 GiB is answered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/yamlconfigmanager/limits.h"
#include "raw_http_support.h"
#include "serve_support.h"
#include "support/files.h"
#include "support/slow_build.h"
#include "test_tree_support.h"
#include "web_support.h"

namespace cindral::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1 << 20;
constexpr long kSingleBound = 512l << 20;  // one request, over idle
constexpr long kBurstBound = 1280l << 20;  // 16 at once, over idle
constexpr int kAtOnce = 16;

// A member holding a list of empty texts, the most a decoder keeps for the
// bytes it reads, sized so that the whole body takes `bytes`.
std::string Padded(const std::string& head, const std::string& tail, std::size_t bytes) {
  std::string body = head + "[";
  while (body.size() + 3 + tail.size() + 1 < bytes) body += "\"\",";
  body.back() = ']';
  return body + tail;
}

std::string FilterBody(std::size_t bytes) {
  return Padded(R"({"filter":"fileMethod.name ~ \"cart\"","padding":)", "}", bytes);
}
std::string DiscoverBody(std::size_t bytes) {
  return Padded(R"({"yamlConfig":{"version":"0.3","tests":)", "}}", bytes);
}
std::string AnalyzeBody(std::size_t bytes) { return Padded(R"({"project_file":"","tests":)", "}", bytes); }
// A job file's content of small numbers: the most its YAML form takes.
std::string SaveBody(std::size_t bytes) {
  std::string body = R"({"relativePath":"saved.yaml","yamlContent":{"runs":[)";
  while (body.size() + 2 + 3 < bytes) body += "0,";
  body.back() = ']';
  return body + "}}";
}

// A job file of the largest size: a long list of test names.
std::string LargeJobFile() {
  std::string text = "version: \"0.3\"\nframework:\n  name: maven/testng\ntestSuites:\n";
  char line[64];
  for (int i = 0;; ++i) {
    const int n = std::snprintf(line, sizeof line, "  - com.shop.CartTest#adds%07d\n", i);
    if (text.size() + static_cast<std::size_t>(n) > yamlconfigmanager::kMaxJobFileBytes) break;
    text += line;
  }
  return text;
}

struct Answer {
  int status = -1;  // -1: no reply
  std::string body;
};

Answer Post(int port, const std::string& path, const std::string& body) {
  auto cli = Client(port);
  // Each waits its turn for memory: wide enough for the slowest of 16.
  cli.set_read_timeout(testsupport::Widened(600s));
  cli.set_write_timeout(testsupport::Widened(60s));
  auto r = cli.Post(path, body, "application/json");
  return r ? Answer{r->status, r->body} : Answer{};
}

// A POST whose body is past its route's limit, sent while the reply is read,
// as a careful caller does: the refusal comes after the head, and what the
// server still reads of the body afterwards is bounded in time, so a caller
// that only reads once all is sent may miss it on a busy machine.
Answer PostReading(int port, const std::string& path, const std::string& body) {
  constexpr std::size_t kPiece = 1 << 20;
  const std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n";
  RawConnection c(port);
  const std::string reply = c.SendReading(head, std::string_view(body).substr(0, kPiece),
                                          static_cast<int>(body.size() / kPiece), "", testsupport::Widened(60s));
  return Answer{ReplyStatus(reply), ReplyBody(reply)};
}

std::vector<Answer> PostAtOnce(int port, const std::string& path, const std::string& body) {
  std::vector<Answer> out(kAtOnce);
  std::vector<std::jthread> callers;
  for (int i = 0; i < kAtOnce; ++i) callers.emplace_back([&, i] { out[static_cast<std::size_t>(i)] = Post(port, path, body); });
  callers.clear();
  return out;
}

// The failure's text under the route's member ("error", or "message" for
// the job-file routes); empty when the body is not such a failure.
std::string Reason(const Answer& a, const char* member) {
  auto j = nlohmann::json::parse(a.body, nullptr, false);
  if (!j.is_object() || !j.contains(member) || !j[member].is_string()) return "";
  return j[member].get<std::string>();
}

void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

class ShortMemoryTest : public ServeTestBase, public ::testing::WithParamInterface<bool> {
 protected:
  bool Web() const { return GetParam(); }
  // The route a server answers quickly, to see it is still up.
  const char* Probe() const { return Web() ? "/v1/metadata" : "/health"; }

  bool Answers(int port) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(testsupport::Widened(10s));
    auto r = cli.Get(Probe());
    return r && r->status == 200;
  }

  // The address space the server holds once it serves, with nothing to do.
  long IdleAddressSpace() {
    LocalServer server(Web(), svc_, project(), home());
    EXPECT_NE(server.Port(), 0) << server.Child().OutputSoFar();
    const long size = StatusBytes(server.Child().Pid(), "VmSize:");
    EXPECT_EQ(server.Interrupt().exit_code, 0);
    svc_.ClearLog();  // a fresh readiness notice for the next server
    return size;
  }

  long SingleBound() const {
    return testsupport::MemoryBound(kSingleBound / 1024, IdlePeakRSSKiB(CINDRAL_BINARY, tmp_.path().string())) * 1024;
  }
  long BurstBound() const {
    return testsupport::MemoryBound(kBurstBound / 1024, IdlePeakRSSKiB(CINDRAL_BINARY, tmp_.path().string())) * 1024;
  }
};

// Bodies past their route's size are refused before they are read, with the
// route's JSON reason; bodies at it whose decoding cannot have its memory
// are answered 503 with the reason; 16 job-file loads at once are each
// answered; and after all of it the server answers as before.
TEST_P(ShortMemoryTest, UnderAnAddressSpaceLimitEveryRequestIsAnsweredAndTheServerStaysUp) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limits this test sets";
#endif
  testsupport::WriteFile(project() / "large.yaml", LargeJobFile());
  const long idle = IdleAddressSpace();
  ASSERT_GT(idle, 0);
  // Room for the server's own work, far from enough for a body's decoding.
  const std::string limit = "--as=" + std::to_string(idle + 100 * static_cast<long>(kMiB));
  LocalServer server(Web(), svc_, project(), home(), {"/usr/bin/prlimit", limit});
  const int port = server.Port();
  ASSERT_NE(port, 0) << server.Child().OutputSoFar();

  struct Case {
    const char* route;
    std::size_t limit;
    std::string (*body)(std::size_t);
    std::set<int> statuses;  // at its limit: the route's own outcomes, or 503
  };
  const Case cases[] = {
      // No test tree to filter, no framework, no language.
      {"/v1/filter", kMiB, FilterBody, {500, 503}},
      {"/v1/discover", 4 * kMiB, DiscoverBody, {500, 503}},
      {"/v1/analyze", 4 * kMiB, AnalyzeBody, {500, 503}},
  };
  for (const auto& c : cases) {
    for (std::size_t size : {8 * kMiB, 64 * kMiB}) {
      SCOPED_TRACE(std::string(c.route) + ", " + std::to_string(size / kMiB) + " MiB");
      const Answer a = PostReading(port, c.route, c.body(size));
      EXPECT_EQ(a.status, 413) << a.body;
      EXPECT_EQ(Reason(a, "error"), "request body too large: POST " + std::string(c.route) + " takes at most " +
                                        std::to_string(c.limit / kMiB) + " MiB (" + std::to_string(c.limit) +
                                        " bytes)")
          << a.body;
      ASSERT_TRUE(Answers(port)) << server.Child().OutputSoFar();
    }
    SCOPED_TRACE(std::string(c.route) + ", at its limit");
    // A job record's decoding takes some tens of megabytes: it fits or not,
    // as the rest of the server leaves room; either way the request is
    // answered, with the route's own outcome or with the lack of memory.
    const Answer a = Post(port, c.route, c.body(c.limit));
    ASSERT_NE(a.status, -1) << server.Child().OutputSoFar();
    EXPECT_TRUE(c.statuses.contains(a.status)) << a.status << ": " << a.body.substr(0, 300);
    if (a.status == 503) {
      EXPECT_TRUE(Reason(a, "error").starts_with("the server is short of memory")) << a.body;
    }
    ASSERT_TRUE(Answers(port)) << server.Child().OutputSoFar();
  }

  const std::vector<Answer> loads = PostAtOnce(port, "/v1/loadYaml", R"({"filePath":"large.yaml"})");
  for (const Answer& a : loads) {
    EXPECT_TRUE(a.status == 200 || a.status == 503)
        << a.status << ": " << a.body.substr(0, 300) << (a.status == -1 ? server.Child().OutputSoFar() : "");
    if (a.status == 503) {
      // In the route's form; a connection turned away before its request
      // came gets the server's general form.
      const std::string reason = Reason(a, "message").empty() ? Reason(a, "error") : Reason(a, "message");
      EXPECT_TRUE(reason.starts_with("the server is short of memory")) << a.body;
    }
  }
  ASSERT_TRUE(Answers(port)) << server.Child().OutputSoFar();
  EXPECT_EQ(server.Interrupt().exit_code, 0);
}

// No request of any size takes more than 512 MiB over what the server holds
// idle, and 16 of the largest at once no more than 1.25 GiB: what requests
// decode at once is held to the server's budget, the rest wait their turn.
TEST_P(ShortMemoryTest, TheLargestBodiesStayWithinTheirPeaksAloneAndSixteenAtOnce) {
  testsupport::WriteFile(project() / "large.yaml", LargeJobFile());
  LocalServer server(Web(), svc_, project(), home());
  const int port = server.Port();
  ASSERT_NE(port, 0) << server.Child().OutputSoFar();
  const pid_t pid = server.Child().Pid();
  const long idle = StatusBytes(pid, "VmRSS:");
  ASSERT_GT(idle, 0);

  struct Case {
    const char* name;
    std::string route, body;
    std::set<int> statuses;  // what the request itself gives
    const char* member;
    bool at_once;
  };
  // The routes both servers share are measured on serve, the job-file routes
  // on web, where the dashboard loads and saves.
  std::vector<Case> cases;
  if (Web()) {
    cases = {
        {"a job file of the largest size", "/v1/loadYaml", R"({"filePath":"large.yaml"})", {200}, "message", true},
        // Its YAML form passes the job-file limit: refused once it does.
        {"a save of the largest size", "/v1/saveYaml", SaveBody(4 * kMiB), {400}, "error", true},
    };
  } else {
    cases = {
        {"a filter of the largest size", "/v1/filter", FilterBody(kMiB), {200, 500}, "error", false},
        {"a discover record of the largest size", "/v1/discover", DiscoverBody(4 * kMiB), {500}, "error", true},
        {"an analyze record of the largest size", "/v1/analyze", AnalyzeBody(4 * kMiB), {500}, "error", false},
    };
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetPeak(pid);
    const Answer one = Post(port, c.route, c.body);
    EXPECT_TRUE(c.statuses.contains(one.status)) << one.status << ": " << one.body.substr(0, 300);
    const long single = StatusBytes(pid, "VmHWM:") - idle;
    EXPECT_LT(single, SingleBound()) << single << " bytes over idle at the peak";
    if (!c.at_once) continue;

    ResetPeak(pid);
    for (const Answer& a : PostAtOnce(port, c.route, c.body)) {
      // A request that waited past the server's bound for its memory is told so.
      EXPECT_TRUE(c.statuses.contains(a.status) || a.status == 503) << a.status << ": " << a.body.substr(0, 300);
      if (a.status == 503) {
        EXPECT_TRUE(Reason(a, c.member).starts_with("the server is short of memory")) << a.body;
      }
    }
    const long burst = StatusBytes(pid, "VmHWM:") - idle;
    EXPECT_LT(burst, BurstBound()) << burst << " bytes over idle at the peak of " << kAtOnce << " at once";
  }
  EXPECT_EQ(server.Interrupt().exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(ServeAndWeb, ShortMemoryTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Web" : "Serve"; });

using ShortMemoryServeTest = ServeTestBase;

// A filter over a test tree of tens of megabytes, as a large project's
// discovery leaves it, in a server held to 1 GiB of address space: the tree is
// filtered, or the request is answered 503 with the reason; either way the
// server goes on answering and stops cleanly. (Reading the tree into the JSON
// library's tree ended the process there: its end allocates while a failed
// allocation unwinds.)
TEST_F(ShortMemoryServeTest, AFilterOverALargeTestTreeWithinAGibibyteIsAnsweredAndTheServerStaysUp) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit this test sets";
#endif
  // Packages of 20 classes of 30 methods, about 150 KB each; each tree on a
  // server of its own, as a project has one.
  for (const int packages : {204, 402}) {
    std::size_t tree_bytes = 0;
    {
      const std::string tree = TestTree(packages, 20, 30);
      tree_bytes = tree.size();
      testsupport::WriteFile(project() / ".cindral" / "filter_output.json", tree);
    }
    SCOPED_TRACE(std::to_string(tree_bytes / 1000000) + " MB");
    svc_.ClearLog();  // a fresh readiness notice for each server
    ServeProcess serve(svc_, project(), home(), {.launcher = {"/usr/bin/prlimit", "--as=" + std::to_string(1l << 30)}});
    ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
    // One class of each package: the whole tree is read, the reply is small.
    const Answer a = Post(serve.Port(), "/v1/filter", R"({"filter":"fileClass.name = \"C7Test\""})");
    ASSERT_NE(a.status, -1) << serve.Child().OutputSoFar();
    EXPECT_TRUE(a.status == 200 || a.status == 503) << a.status << ": " << a.body.substr(0, 300);
    if (a.status == 200) {
      EXPECT_TRUE(a.body.starts_with(R"({"status":"success","data":[{"children":)")) << a.body.substr(0, 300);
      const std::string last = "testCartP" + std::to_string(packages - 1) + "C7M29";
      EXPECT_NE(a.body.find(last), std::string::npos) << "no " << last << " in the reply";
      EXPECT_EQ(a.body.find("C8Test"), std::string::npos);
    } else {
      EXPECT_TRUE(Reason(a, "error").starts_with("the server is short of memory")) << a.body.substr(0, 300);
    }
    auto health = serve.Client().Get("/health");
    ASSERT_TRUE(health) << serve.Child().OutputSoFar();
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(serve.Interrupt().exit_code, 0);
  }
}

}  // namespace
}  // namespace cindral::testing
