// `cindral serve` while large requests wait, trickle or flood: small requests
// are still answered within moments and never for lack of memory; the work
// done for a caller that hung up ends; bodies are paid for before they are
// read, so that the server's memory stays within its budget however many
// arrive; a body that trickles in is ended; a refused body is not read on
// for long.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "raw_http_support.h"
#include "serve_support.h"
#include "support/files.h"
#include "support/slow_build.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1 << 20;
std::string ProjectReply(const std::string& id) {
  return R"({"status":"success","data":{"id":")" + id + R"(","name":"Shop","type":"custom"}})";
}
constexpr const char* kTinyFilter = R"({"filter":"fileMethod.name ~ \"cart\""})";

// A discover body of about `bytes` for the project `project`: a job record
// with a long list of test names, as a large project's record has.
std::string DiscoverBody(const std::string& project, const std::string& version, std::size_t bytes) {
  std::string body = R"({"yamlConfig":{"version":")" + version + R"(","project":{"id":")" + project +
                     R"("},"testSuites":[)";
  char name[64];
  for (int i = 0;; ++i) {
    const int n = std::snprintf(name, sizeof name, "\"com.shop.CartTest#adds%07d\",", i);
    if (body.size() + static_cast<std::size_t>(n) + 3 > bytes) break;
    body += name;
  }
  body.back() = ']';
  return body + "}}";
}

std::string Request(int port, const std::string& path, std::size_t length) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

struct Timed {
  int status = -1;  // -1: no reply
  std::string body;
  Clock::duration took{};
};

class BusyServerTest : public ServeTestBase {
 protected:
  void SetUp() override {
    ServeTestBase::SetUp();
    // What the small requests read: an empty test tree and a small job file.
    testsupport::WriteFile(project() / ".cindral" / "filter_output.json", "[]");
    testsupport::WriteFile(project() / "cindral.yaml", "version: \"0.3\"\nframework:\n  name: maven/testng\n");
  }

  static Timed Call(int port, const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client cli("127.0.0.1", port);
    // A body is read once its memory is paid for: the caller may wait to
    // send it as it waits for the reply.
    cli.set_read_timeout(testsupport::Widened(120s));
    cli.set_write_timeout(testsupport::Widened(120s));
    const auto start = Clock::now();
    auto r = method == "GET" ? cli.Get(path) : cli.Post(path, body, "application/json");
    Timed t;
    t.took = Clock::now() - start;
    if (r) {
      t.status = r->status;
      t.body = r->body;
    }
    return t;
  }

  // The small requests of the dashboard's page, each answered within a few
  // seconds, and none for lack of memory; env has no engine to run here.
  static void ExpectSmallRequestsAnswered(int port) {
    struct Small {
      const char* method;
      const char* path;
      std::string body;
      int status;
    };
    const Small smalls[] = {{"POST", "/v1/filter", kTinyFilter, 200},
                            {"POST", "/v1/loadYaml", R"({"filePath":"cindral.yaml"})", 200},
                            {"GET", "/v1/env", "", 500},
                            {"GET", "/v1/fetchYaml", "", 200},
                            {"GET", "/health", "", 200}};
    for (const auto& s : smalls) {
      SCOPED_TRACE(s.path);
      const Timed t = Call(port, s.method, s.path, s.body);
      EXPECT_EQ(t.status, s.status) << t.body;
      EXPECT_LT(t.took, testsupport::Widened(5s));
      EXPECT_EQ(t.body.find("short of memory"), std::string::npos) << t.body;
    }
  }

  // A caller that has sent a whole discover body and waits for its reply;
  // null when it could not connect or send.
  static std::unique_ptr<RawConnection> SendDiscover(int port, const std::string& body) {
    auto c = std::make_unique<RawConnection>(port);
    if (!c->Open() || !c->Send(Request(port, "/v1/discover", body.size()) + body)) return nullptr;
    return c;
  }

  std::size_t LookUps(const std::string& project) const {
    return svc_.RequestsTo("GET", "/tovald/v1.0/project/" + project).size();
  }
};

// Eight discovers of the largest body wait on a project look-up that never
// answers; 24 more, for a project that is found at once, fail at once (a
// record of another version). Neither holds up the small requests, and
// none of them is refused for lack of memory: what waits on the service
// holds its record, not what its decoding took, and a request waiting for
// its share holds no thread.
TEST_F(BusyServerTest, SmallRequestsAreAnsweredWhileLargeOnesWaitOnTheService) {
  // A project of its own for each of the eight, so that each is seen waiting.
  for (int i = 0; i < 8; ++i) {
    const std::string id = "slow" + std::to_string(i);
    svc_.Set("GET", "/tovald/v1.0/project/" + id, fakeservice::Reply(200, ProjectReply(id)).Hang().Forever());
  }
  svc_.Set("GET", "/tovald/v1.0/project/quick", fakeservice::Reply(200, ProjectReply("quick")).Forever());
  ServeProcess serve(svc_, project(), home());
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  const int port = serve.Port();

  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 8; ++i) {
    const std::string body = DiscoverBody("slow" + std::to_string(i), "0.3", 4 * kMiB);
    slow.push_back(SendDiscover(port, body));
    ASSERT_TRUE(slow.back());
  }
  auto all_waiting = [&] {
    for (int i = 0; i < 8; ++i) {
      if (LookUps("slow" + std::to_string(i)) == 0) return false;
    }
    return true;
  };
  ASSERT_TRUE(ChildProcess::WaitUntil(all_waiting, testsupport::Widened(60s))) << serve.Child().OutputSoFar();

  const std::string quick_body = DiscoverBody("quick", "0.2", kMiB);
  std::vector<Timed> quick(24);
  {
    std::vector<std::jthread> callers;
    for (auto& q : quick) callers.emplace_back([&] { q = Call(port, "POST", "/v1/discover", quick_body); });
    // The small requests go while the 24 come and go.
    ExpectSmallRequestsAnswered(port);
  }
  for (const Timed& q : quick) {
    EXPECT_EQ(q.status, 500) << q.body;
    EXPECT_NE(q.body.find("discovery only allowed for version 0.3"), std::string::npos) << q.body;
  }
  slow.clear();
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

// More discovers than a pool has threads wait on a look-up that never
// answers: the work that reads files and computes (a filter, a job file's
// load, the list of job files) goes on beside them.
TEST_F(BusyServerTest, LongWorkGoesOnWhileMoreDiscoversThanThreadsWait) {
  svc_.Set("GET", "/tovald/v1.0/project/slow", fakeservice::Reply(200, ProjectReply("slow")).Hang().Forever());
  ServeProcess serve(svc_, project(), home());
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  const int port = serve.Port();
  const std::string body = DiscoverBody("slow", "0.3", 1024);
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int i = 0; i < 40; ++i) {
    waiting.push_back(SendDiscover(port, body));
    ASSERT_TRUE(waiting.back());
  }
  // As many as the pool's threads are waiting on the service.
  ASSERT_TRUE(ChildProcess::WaitUntil([&] { return LookUps("slow") >= 32; }, testsupport::Widened(30s)))
      << LookUps("slow");
  const std::pair<const char*, std::string> reads[] = {{"/v1/filter", kTinyFilter},
                                                       {"/v1/loadYaml", R"({"filePath":"cindral.yaml"})"},
                                                       {"/v1/fetchYaml", ""}};
  for (const auto& [path, body] : reads) {
    SCOPED_TRACE(path);
    const Timed t = Call(port, body.empty() ? "GET" : "POST", path, body);
    EXPECT_EQ(t.status, 200) << t.body;
    EXPECT_LT(t.took, testsupport::Widened(5s));
  }
  waiting.clear();
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

// Callers that hang up while their discover retries a failing project
// look-up: the look-ups end with them, and the server answers on.
TEST_F(BusyServerTest, WorkForCallersThatHungUpEnds) {
  // Each look-up fails after a second; a caller still there would see it
  // tried again and again.
  svc_.Set("GET", "/tovald/v1.0/project/failing",
           fakeservice::Reply(503, R"({"status":"failed"})").Delay(1s).Forever());
  ServeProcess serve(svc_, project(), home());
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  const int port = serve.Port();
  const std::string body = DiscoverBody("failing", "0.3", 4096);
  std::vector<std::unique_ptr<RawConnection>> callers;
  for (int i = 0; i < 8; ++i) {
    callers.push_back(SendDiscover(port, body));
    ASSERT_TRUE(callers.back());
  }
  ASSERT_TRUE(ChildProcess::WaitUntil([&] { return LookUps("failing") >= 8; }, testsupport::Widened(30s)))
      << serve.Child().OutputSoFar();
  callers.clear();
  // The look-ups in flight when they hung up may still arrive; none after.
  std::this_thread::sleep_for(1s);
  const std::size_t after = LookUps("failing");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(LookUps("failing"), after) << "look-ups went on for callers that had gone";
  EXPECT_LE(after, 16u);
  const Timed t = Call(port, "POST", "/v1/filter", kTinyFilter);
  EXPECT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

// A hundred callers each send all but the end of the largest body and keep
// it there: 400 MiB, more than the server's budget under its address-space
// limit. The bodies are paid for before they are read, so the server holds
// no more than its budget and a little room of its own, and the small
// requests are answered meanwhile, none for lack of memory.
TEST_F(BusyServerTest, BodiesWaitingToArriveStayWithinTheBudget) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit this test sets";
#endif
  long idle_size = 0, idle_rss = 0;
  {
    ServeProcess idle(svc_, project(), home());
    ASSERT_TRUE(idle.WaitReady()) << idle.Child().OutputSoFar();
    idle_size = StatusBytes(idle.Child().Pid(), "VmSize:");
    idle_rss = StatusBytes(idle.Child().Pid(), "VmRSS:");
    EXPECT_EQ(idle.Interrupt().exit_code, 0);
    svc_.ClearLog();
  }
  // Half of what is left, 320 MiB, is the budget.
  constexpr long kLeft = 640l << 20;
  ServeProcess serve(svc_, project(), home(),
                     {.launcher = {"/usr/bin/prlimit", "--as=" + std::to_string(idle_size + kLeft)}});
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  const int port = serve.Port();
  const std::string body = DiscoverBody("slow", "0.3", 4 * kMiB);
  const std::string head = Request(port, "/v1/discover", body.size());
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 100; ++i) {
    held.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(held.back()->Open());
    ASSERT_TRUE(held.back()->Send(head));
  }
  // All but the last 100 bytes, as much as each connection takes.
  const std::string_view most(body.data(), body.size() - 100);
  std::vector<std::size_t> sent(held.size(), 0);
  const auto until = Clock::now() + testsupport::Widened(10s);
  for (bool more = true; more && Clock::now() < until;) {
    more = false;
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (sent[i] == most.size()) continue;
      const ssize_t n = ::send(held[i]->Fd(), most.data() + sent[i], most.size() - sent[i], MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent[i] += static_cast<std::size_t>(n);
      if (sent[i] < most.size()) more = true;
    }
    if (more) std::this_thread::sleep_for(10ms);
  }
  // Whatever the server has read by now, it read at once.
  std::this_thread::sleep_for(2s);
  ExpectSmallRequestsAnswered(port);
  const long peak = StatusBytes(serve.Child().Pid(), "VmHWM:") - idle_rss;
  EXPECT_LT(peak, (kLeft / 2) + (64l << 20)) << "the peak over idle";
  held.clear();
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

// A body that trickles in, a byte at a time, is ended once it had time
// enough, though it never stops for long.
TEST_F(BusyServerTest, ABodyTricklingInIsEnded) {
  ServeProcess serve(svc_, project(), home());
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  RawConnection c(serve.Port());
  ASSERT_TRUE(c.Open());
  ASSERT_TRUE(c.Send(Request(serve.Port(), "/v1/filter", 2000) + std::string(1000, ' ')));
  std::string reply;
  std::atomic<bool> done{false};
  const auto start = Clock::now();
  std::jthread reader([&] {
    reply = c.ReadAll(testsupport::Widened(30s));
    done = true;
  });
  while (!done && Clock::now() - start < testsupport::Widened(30s)) {
    c.Send(" ");
    for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(100ms);
  }
  reader.join();
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 408") << reply;
  EXPECT_NE(reply.find("the request body did not arrive within 10 s"), std::string::npos) << reply;
  EXPECT_LT(Clock::now() - start, testsupport::Widened(15s));
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

// Four callers announce bodies of 10 GiB and send on at full speed: each is
// refused at once, and the server reads on only a little, briefly, so that
// they cost it a fraction of a second of CPU, not the whole time they send.
TEST_F(BusyServerTest, ARefusedBodyIsNotReadOnForLong) {
  ServeProcess serve(svc_, project(), home());
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  const int port = serve.Port();
  const double cpu_before = CpuSeconds(serve.Child().Pid());
  const std::string zeros(1 << 20, '0');
  struct Caller {
    std::unique_ptr<RawConnection> c;
    std::string reply;
  };
  std::vector<Caller> callers(4);
  {
    std::vector<std::jthread> threads;
    for (auto& caller : callers) {
      caller.c = std::make_unique<RawConnection>(port);
      ASSERT_TRUE(caller.c->Open());
      threads.emplace_back([&, port] {
        const auto start = Clock::now();
        std::jthread reader([&] {
          caller.reply = caller.c->ReadAll(testsupport::Widened(5s));
        });
        if (caller.c->Send(Request(port, "/v1/discover", 10ull << 30))) {
          while (Clock::now() - start < 3s && caller.c->Send(zeros)) {
          }
        }
      });
    }
  }
  const double cpu = CpuSeconds(serve.Child().Pid()) - cpu_before;
  for (const auto& caller : callers) {
    EXPECT_EQ(caller.reply.substr(0, 12), "HTTP/1.1 413") << caller.reply.substr(0, 200);
  }
  EXPECT_LT(cpu, 1.0 * testsupport::kSlowdown) << "seconds of CPU";
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

}  // namespace
}  // namespace cindral::testing
