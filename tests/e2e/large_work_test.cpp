// Work that grows with a file or a body, through `cindral serve` and `cindral
// web`: large job-file loads and large filter queries run off the I/O threads,
// so the quick routes keep answering meanwhile; a filter query far longer or
// deeper than any real one is refused before it is read further; a large job
// file loads within a bounded peak, and rounds of loads and of saves leave the
// server's memory where it was once they are over, as does a burst of filters;
// a small job-file request beside running filters answers in about a
// discover's time; a job file whose bulk is a map loads and saves in about the
// time of one whose bulk is a list.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pkg/yamlconfigmanager/limits.h"
#include "serve_support.h"
#include "support/files.h"
#include "support/slow_build.h"
#include "support/wait.h"
#include "test_tree_support.h"
#include "web_support.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// As large as a job file may be.
constexpr std::size_t kJobFileBytes = yamlconfigmanager::kMaxJobFileBytes;
// Requests of large work sent at once.
constexpr int kAtOnce = 4;

// A job file of the largest size: a long list of test names, as a project's
// discovery writes it.
std::string LargeJobFile() {
  std::string text = "version: \"0.3\"\nframework:\n  name: maven/testng\ntestSuites:\n";
  char line[64];
  for (int i = 0;; ++i) {
    const int n = std::snprintf(line, sizeof line, "  - com.shop.CartTest#adds%07d\n", i);
    if (text.size() + static_cast<std::size_t>(n) > kJobFileBytes) break;
    text += line;
  }
  return text;
}

std::string FilterBody(const std::string& query) { return nlohmann::json{{"filter", query}}.dump(); }

struct Work {
  std::string path;
  std::string body;
};

// What the quick route answered while kAtOnce requests of work ran.
struct Probed {
  std::vector<Clock::duration> times;  // of the answered probes, sorted
  int unanswered = 0;
  std::vector<int> work_statuses;  // -1: no reply

  // The time within which this share of the answers came.
  Clock::duration Within(double share) const {
    if (times.empty()) return Clock::duration::max();
    return times[std::min(times.size() - 1, static_cast<std::size_t>(share * static_cast<double>(times.size())))];
  }
  std::string Shown() const {
    std::string out = std::to_string(times.size()) + " answered, " + std::to_string(unanswered) + " not; ms:";
    for (auto t : times) out += " " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t).count());
    return out;
  }
};

// Sends the work kAtOnce times at once to port and asks probe (a GET) every
// 20 ms until every request of work has its reply.
Probed ProbeDuring(int port, const Work& work, const std::string& probe) {
  Probed out;
  out.work_statuses.assign(kAtOnce, -1);
  std::atomic<int> running{kAtOnce};
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < kAtOnce; ++i) {
      senders.emplace_back([&, i] {
        auto cli = Client(port);
        cli.set_read_timeout(testsupport::Widened(180s));
        if (auto r = cli.Post(work.path, work.body, "application/json")) out.work_statuses[i] = r->status;
        --running;
      });
    }
    do {
      httplib::Client cli("127.0.0.1", port);
      cli.set_connection_timeout(testsupport::Widened(2s));
      cli.set_read_timeout(testsupport::Widened(2s));
      const auto start = Clock::now();
      if (cli.Get(probe)) {
        out.times.push_back(Clock::now() - start);
      } else {
        ++out.unanswered;
      }
      std::this_thread::sleep_for(20ms);
    } while (running > 0);
  }
  std::sort(out.times.begin(), out.times.end());
  return out;
}

class LargeWorkTest : public ServeTestBase {};

TEST_F(LargeWorkTest, QuickRoutesAnswerWhileLargeWorkRuns) {
  testsupport::WriteFile(project() / "large.yaml", LargeJobFile());
  const Work load{"/v1/loadYaml", R"({"filePath":"large.yaml"})"};
  // A query of parentheses as long as the route takes.
  const Work nested{"/v1/filter", FilterBody(std::string((1 << 20) - 20, '('))};
  struct Case {
    const char* name;
    bool web;
    const Work& work;
    const char* probe;
    int work_status;
  };
  const Case cases[] = {
      {"web: job-file loads", true, load, "/v1/metadata", 200},
      {"serve: job-file loads", false, load, "/health", 200},
      {"serve: nested filter queries", false, nested, "/health", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.ClearLog();  // a fresh readiness notice for each server
    LocalServer server(c.web, svc_, project(), home());
    const int port = server.Port();
    ASSERT_NE(port, 0) << server.Child().OutputSoFar();
    const Probed p = ProbeDuring(port, c.work, c.probe);
    // A busy machine may hold up any one probe; a server busy on its I/O
    // threads holds up most of them, for seconds.
    EXPECT_EQ(p.unanswered, 0) << p.Shown();
    EXPECT_LT(p.Within(0.9), testsupport::Widened(100ms)) << p.Shown();
    EXPECT_LT(p.Within(1), testsupport::Widened(1000ms)) << p.Shown();
    EXPECT_EQ(p.work_statuses, std::vector<int>(kAtOnce, c.work_status));
    EXPECT_EQ(server.Interrupt().exit_code, 0);
  }
}

// The replies are the route's own refusals; the long ones name the limit.
TEST_F(LargeWorkTest, QueriesFarLongerOrDeeperThanAnyRealOneAreRefused) {
  ServeProcess serve(svc_, project(), home());
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  const std::string comparison = "fileMethod.name ~ \"cart\"";
  struct Case {
    const char* name;
    std::string query;
    std::string error;
  };
  std::string long_query = comparison;
  while (long_query.size() <= 64 * 1024) long_query += " OR " + comparison;
  std::string nots;
  while (nots.size() < 60 * 1024) nots += "NOT ";
  const Case cases[] = {
      {"longer than 64 KiB", long_query, "filter query is longer than 65536 bytes"},
      {"1 MB of parentheses", std::string((1 << 20) - 20, '('), "filter query is longer than 65536 bytes"},
      {"6 MB of parentheses", std::string(6 << 20, '('),
       "request body too large: POST /v1/filter takes at most 1 MiB (1048576 bytes)"},
      {"parentheses past the nesting limit", std::string(60 * 1024, '('), "query nesting too deep"},
      {"NOTs past the nesting limit", nots, "query nesting too deep"},
  };
  for (const auto& c : cases) {
    auto cli = serve.Client();
    cli.set_read_timeout(testsupport::Widened(60s));
    auto r = cli.Post("/v1/filter", FilterBody(c.query), "application/json");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.query.size() > (1 << 20) ? 413 : 400) << c.name;
    EXPECT_EQ(r->body, nlohmann::ordered_json({{"status", "failed"}, {"error", c.error}}).dump()) << c.name;
  }
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

// A job file of about bytes whose `env` map or `pre` list holds its entries,
// one a line, the lines of both kinds alike in length.
std::string JobFileOfEntries(bool map, std::size_t bytes, int& entries) {
  std::string text = map ? "version: \"0.1\"\nrunson: linux\nenv:\n" : "version: \"0.1\"\nrunson: linux\npre:\n";
  char line[96];
  for (entries = 0; text.size() < bytes; ++entries) {
    if (map) std::snprintf(line, sizeof line, "  SHOP_VARIABLE_%07d: value-of-the-variable-%07d\n", entries, entries);
    else std::snprintf(line, sizeof line, "  - echo value-of-the-command-%07d-%07d\n", entries, entries);
    text += line;
  }
  return text;
}

// Rounds of loads at once, and of saves at once of a job file whose bulk came
// back in its load's reply: the memory they took goes back to the system soon
// after each round.
TEST_F(LargeWorkTest, AJobFileLoadsWithinABoundedPeakAndRoundsOfLoadsAndSavesLeaveNoMemoryBehind) {
  const std::string text = LargeJobFile();
  testsupport::WriteFile(project() / "large.yaml", text);
  int commands = 0;
  testsupport::WriteFile(project() / "commands.yaml", JobFileOfEntries(false, kJobFileBytes / 2, commands));
  WebProcess web(svc_, project(), home());
  const int port = web.WaitServing();
  ASSERT_NE(port, 0) << web.Child().OutputSoFar();
  const pid_t pid = web.Child().Pid();
  const long idle = StatusBytes(pid, "VmRSS:");
  ASSERT_GT(idle, 0);
  // The status of one request, and its body when the caller asks for it.
  auto post = [&](const char* path, const std::string& body, std::string* reply = nullptr) {
    auto cli = Client(port);
    cli.set_read_timeout(testsupport::Widened(180s));
    auto r = cli.Post(path, body, "application/json");
    if (r && reply) *reply = std::move(r->body);
    return r ? r->status : -1;
  };
  const std::string load_body = R"({"filePath":"large.yaml"})";

  ASSERT_EQ(post("/v1/loadYaml", load_body), 200);
  const long peak = StatusBytes(pid, "VmHWM:") - idle;
  const long bound_kib = testsupport::MemoryBound(20 * static_cast<long>(text.size()) / 1024,
                                                  IdlePeakRSSKiB(CINDRAL_BINARY, tmp_.path().string()));
  EXPECT_LT(peak, bound_kib * 1024) << "a " << text.size() << "-byte job file took " << peak << " bytes at its peak";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep freed memory on their own terms";
#endif
  std::string loaded;
  ASSERT_EQ(post("/v1/loadYaml", R"({"filePath":"commands.yaml"})", &loaded), 200);
  auto data = nlohmann::json::parse(loaded)["data"];
  loaded.clear();
  ASSERT_EQ(data["pre"].size(), static_cast<std::size_t>(commands));
  std::vector<std::string> save_bodies;
  for (int i = 0; i < kAtOnce; ++i) {
    save_bodies.push_back(
        nlohmann::json{{"relativePath", "saved-" + std::to_string(i) + ".yaml"}, {"yamlContent", data}}.dump());
  }
  data = nullptr;
  for (int round = 1; round <= 3; ++round) {
    for (const char* path : {"/v1/loadYaml", "/v1/saveYaml"}) {
      SCOPED_TRACE(std::string(path) + ", round " + std::to_string(round));
      const bool load = path == std::string_view("/v1/loadYaml");
      std::vector<int> statuses(kAtOnce, -1);
      {
        std::vector<std::jthread> callers;
        for (int i = 0; i < kAtOnce; ++i) {
          callers.emplace_back([&, i] { statuses[i] = post(path, load ? load_body : save_bodies[i]); });
        }
      }
      EXPECT_EQ(statuses, std::vector<int>(kAtOnce, 200));
      // Within 2 s of the last reply; a loaded machine may take a little longer.
      long resting = 0;
      const bool given_back = testsupport::WaitUntil(
          [&] {
            resting = StatusBytes(pid, "VmRSS:");
            return resting - idle < 32l << 20;
          },
          4s);
      EXPECT_TRUE(given_back) << idle << " bytes idle, " << resting << " at rest after the round";
    }
  }
  EXPECT_EQ(web.Interrupt().exit_code, 0);
}

// Filters at once over a test tree, each caller reading its whole reply: each
// thread of the long-work pool kept the freed memory of its share in its own
// arena, so the server stayed at its peak until a job-file load happened to
// give it back. Once the burst is over it goes back by itself. (A tree of
// 0.9 MB, as a mid-sized project's: larger ones are decoded on threads of
// their own, whose arenas keep a little more after the trim.)
TEST_F(LargeWorkTest, ABurstOfFiltersGivesItsMemoryBackOnceItIsOver) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep freed memory on their own terms";
#endif
  constexpr int kCallers = 24;
  constexpr long kGivenBack = 64l << 20;
  const std::string tree = TestTree(6, 20, 30);
  testsupport::WriteFile(project() / ".cindral" / "filter_output.json", tree);
  ServeProcess serve(svc_, project(), home());
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  const pid_t pid = serve.Child().Pid();
  const long idle = StatusBytes(pid, "VmRSS:");
  ASSERT_GT(idle, 0);

  std::vector<int> statuses(kCallers, -1);
  std::vector<std::size_t> sizes(kCallers, 0);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        auto cli = serve.Client();
        cli.set_read_timeout(testsupport::Widened(180s));
        if (auto r = cli.Post("/v1/filter", FilterBody("fileMethod.name ~ \"cart\""), "application/json")) {
          statuses[i] = r->status;
          sizes[i] = r->body.size();
        }
      });
    }
  }
  const auto last_reply = Clock::now();
  const long at_last_reply = StatusBytes(pid, "VmRSS:");
  EXPECT_EQ(statuses, std::vector<int>(kCallers, 200));
  // Every reply holds the whole tree.
  EXPECT_EQ(sizes, std::vector<std::size_t>(kCallers, sizes[0]));
  EXPECT_GT(sizes[0], tree.size() / 2);

  // Within 2 s of the last reply; a loaded machine may take a little longer.
  long resting = at_last_reply;
  const bool given_back = testsupport::WaitUntil(
      [&] {
        resting = StatusBytes(pid, "VmRSS:");
        return resting - idle < kGivenBack;
      },
      4s);
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_reply);
  EXPECT_TRUE(given_back) << idle << " bytes idle, " << at_last_reply << " at the last reply, " << resting << " "
                          << after.count() << " ms after it";
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A job-file request that reads nothing answers in about the time of any
// other small request while filters keep the long-work pool busy. A
// whole-heap trim before the job-file routes' replies made a loadYaml of a
// missing file take tens of times a discover's time beside the same filters:
// each trim gave back what the filters had freed since the last one.
TEST_F(LargeWorkTest, ASmallJobFileRequestAnswersBesideRunningFiltersInTheTimeOfADiscover) {
  constexpr int kLoops = 4;
  constexpr int kSamples = 11;
  // Between samples, as between a user's clicks: the filters free their
  // trees meanwhile.
  constexpr auto kPace = 150ms;
  // On two busy cores any one request may wait a scheduler's turn or two.
  constexpr double kSlackMs = 25.0 * testsupport::kSlowdown;
  testsupport::WriteFile(project() / ".cindral" / "filter_output.json", TestTree(10, 20, 30));
  ServeProcess serve(svc_, project(), home());
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();

  std::atomic<int> filtered{0};
  std::atomic<int> failed{0};
  std::vector<std::jthread> loops;
  for (int i = 0; i < kLoops; ++i) {
    loops.emplace_back([&](std::stop_token stop) {
      auto cli = serve.Client();
      cli.set_read_timeout(testsupport::Widened(180s));
      while (!stop.stop_requested()) {
        auto r = cli.Post("/v1/filter", FilterBody("fileMethod.name ~ \"cart\""), "application/json");
        ++(r && r->status == 200 ? filtered : failed);
      }
    });
  }
  // Every loop's filters have grown the heap before the first sample.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return filtered >= 2 * kLoops; }, 60s)) << serve.Child().OutputSoFar();

  struct Probe {
    const char* path;
    const char* body;
    int status;
    std::vector<double> ms;
  };
  Probe load{"/v1/loadYaml", R"({"filePath":"missing.yaml"})", 400, {}};
  Probe discover{"/v1/discover", R"({"yamlConfig":{"version":"0.2"}})", 500, {}};
  auto timed = [&](Probe& p) {
    auto cli = serve.Client();
    cli.set_read_timeout(testsupport::Widened(60s));
    const auto start = Clock::now();
    auto r = cli.Post(p.path, p.body, "application/json");
    p.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    EXPECT_TRUE(r && r->status == p.status) << p.path << ": " << (r ? r->body : "no reply");
  };
  for (int i = 0; i < kSamples; ++i) {
    // Each goes first every other time: the first after the pause may wait longer.
    Probe& first = i % 2 ? load : discover;
    timed(first);
    timed(&first == &load ? discover : load);
    std::this_thread::sleep_for(kPace);
  }
  for (auto& l : loops) l.request_stop();
  loops.clear();
  auto shown = [&] {
    std::string out;
    for (const Probe* p : {&load, &discover}) {
      out += std::string("ms of ") + p->path + ":";
      for (double t : p->ms) out += " " + std::to_string(t);
      out += "; ";
    }
    return out + std::to_string(filtered.load()) + " filters done meanwhile";
  };
  EXPECT_EQ(failed, 0);
  EXPECT_LT(Median(load.ms), 3 * Median(discover.ms) + kSlackMs) << shown();
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

// Loading and saving a job file takes time in proportion to its size, whether
// its bulk is a map or a list. Work that grows with the square of a map's
// entries already makes a map of twenty thousand entries take ten times the
// list's time.
TEST_F(LargeWorkTest, LargeMapsLoadAndSaveInTheTimeOfListsOfTheirSize) {
  constexpr std::size_t kBytes = std::size_t{1} << 20;
  constexpr int kRounds = 3;
  struct Kind {
    const char* name;
    bool map;
    int entries = 0;
    std::vector<double> loads, saves;
  };
  Kind kinds[] = {{"list", false, 0, {}, {}}, {"map", true, 0, {}, {}}};
  for (auto& k : kinds) {
    testsupport::WriteFile(project() / (std::string(k.name) + ".yaml"), JobFileOfEntries(k.map, kBytes, k.entries));
  }
  WebProcess web(svc_, project(), home());
  const int port = web.WaitServing();
  ASSERT_NE(port, 0) << web.Child().OutputSoFar();
  // The CPU seconds the server spent on one request, and its reply: unlike
  // the time it took, steady on a machine busy with other work.
  const pid_t pid = web.Child().Pid();
  auto timed = [&](const std::string& path, const std::string& body, std::string& reply) {
    auto cli = Client(port);
    cli.set_read_timeout(testsupport::Widened(600s));
    const double start = CpuSeconds(pid);
    auto r = cli.Post(path, body, "application/json");
    const double seconds = CpuSeconds(pid) - start;
    reply = r ? r->body : "";
    return r && r->status == 200 ? seconds : -1;
  };

  // Round 0 is not counted: it finds no saved file to take the key from, and
  // the server's memory still grows.
  for (int round = 0; round <= kRounds; ++round) {
    for (auto& k : kinds) {
      SCOPED_TRACE(std::string(k.name) + ", round " + std::to_string(round));
      std::string reply;
      const std::string load_body = nlohmann::json{{"filePath", std::string(k.name) + ".yaml"}}.dump();
      const double load = timed("/v1/loadYaml", load_body, reply);
      ASSERT_GE(load, 0) << reply.substr(0, 300);
      auto data = nlohmann::json::parse(reply)["data"];
      ASSERT_EQ(data[k.map ? "env" : "pre"].size(), static_cast<std::size_t>(k.entries));
      const std::string save_body =
          nlohmann::json{{"relativePath", "saved-" + std::string(k.name) + ".yaml"}, {"yamlContent", std::move(data)}}
              .dump();
      const double save = timed("/v1/saveYaml", save_body, reply);
      ASSERT_GE(save, 0) << reply.substr(0, 300);
      if (round == 0) continue;
      k.loads.push_back(load);
      k.saves.push_back(save);
    }
  }
  const Kind& list = kinds[0];
  const Kind& map = kinds[1];
  auto shown = [](const Kind& k) {
    std::string out = std::string(k.name) + " of " + std::to_string(k.entries) + " entries, CPU seconds to load:";
    for (double t : k.loads) out += " " + std::to_string(t);
    out += "; to save:";
    for (double t : k.saves) out += " " + std::to_string(t);
    return out;
  };
  EXPECT_LT(Median(map.loads), 2 * Median(list.loads)) << shown(map) << "\n" << shown(list);
  EXPECT_LT(Median(map.saves), 2 * Median(list.saves)) << shown(map) << "\n" << shown(list);
  EXPECT_EQ(web.Interrupt().exit_code, 0);
}

}  // namespace
}  // namespace cindral::testing
