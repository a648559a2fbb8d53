// `cindral serve` while large requests wait, trickle or flood: small requests
// are still answered within moments and never for lack of memory; the work
// done for a caller that hung up ends; bodies are paid for before they are
// read, so that the server's memory stays within its budget however many
// arrive; requests that wait for memory hold none of it meanwhile, and a
// share that fits passes those that wait for more; a body that trickles in
// is ended; a refused body is not read on for long.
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

#include "discover_support.h"
#include "raw_http_support.h"
#include "serve_support.h"
#include "support/files.h"
#include "support/slow_build.h"
#include "test_tree_support.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1 << 20;
constexpr const char* kTinyFilter = R"({"filter":"fileMethod.name ~ \"cart\""})";

std::string Request(int port, const std::string& path, std::size_t length) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

struct Timed {
  int status = -1;  // -1: no reply
  std::string body;
  Clock::duration took{};
  Clock::time_point ended{};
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
    t.ended = Clock::now();
    t.took = t.ended - start;
    if (r) {
      t.status = r->status;
      t.body = r->body;
    }
    return t;
  }

  // Callers that each send the head of a POST, and once all heads are sent
  // and pause has passed, their bodies; their replies, timed from the first
  // head.
  static std::vector<Timed> PostHeadsThenBodies(int port, const std::string& path, const std::string& body,
                                                std::size_t callers, std::chrono::milliseconds pause) {
    std::string head = Request(port, path, body.size());
    head.insert(head.size() - 2, "Connection: close\r\n");
    std::vector<std::unique_ptr<RawConnection>> connections;
    std::vector<std::string> replies(callers);
    std::vector<Timed> out(callers);
    const auto start = Clock::now();
    {
      std::vector<std::jthread> readers;
      for (std::size_t i = 0; i < callers; ++i) {
        connections.push_back(std::make_unique<RawConnection>(port));
        RawConnection* c = connections.back().get();
        if (!c->Send(head)) continue;
        readers.emplace_back([&, c, i] {
          replies[i] = c->ReadAll(testsupport::Widened(120s));
          out[i].ended = Clock::now();
        });
      }
      std::this_thread::sleep_for(pause);
      for (auto& c : connections) c->Send(body);
    }
    for (std::size_t i = 0; i < callers; ++i) {
      const std::string& reply = replies[i];
      out[i].took = out[i].ended - start;
      out[i].status = ReplyStatus(reply);
      out[i].body = ReplyBody(reply);
    }
    return out;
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

  // The address space and the resident memory of a server that serves and
  // has nothing to do.
  std::pair<long, long> IdleServer() {
    ServeProcess idle(svc_, project(), home());
    EXPECT_TRUE(idle.WaitReady()) << idle.Child().OutputSoFar();
    const std::pair<long, long> sizes{StatusBytes(idle.Child().Pid(), "VmSize:"),
                                      StatusBytes(idle.Child().Pid(), "VmRSS:")};
    EXPECT_EQ(idle.Interrupt().exit_code, 0);
    svc_.ClearLog();  // a fresh readiness notice for the next server
    return sizes;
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
    svc_.Set("GET", "/tovald/v1.0/project/" + id, fakeservice::Reply(200, ProjectFoundReply(id)).Hang().Forever());
  }
  svc_.Set("GET", "/tovald/v1.0/project/quick", fakeservice::Reply(200, ProjectFoundReply("quick")).Forever());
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
  svc_.Set("GET", "/tovald/v1.0/project/slow", fakeservice::Reply(200, ProjectFoundReply("slow")).Hang().Forever());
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

// Filters whose heads are all read before any of their bodies arrive: each
// pays for its body and the test tree together before its body is read, and
// waits, if it must, for all of it, holding none meanwhile, so all are
// answered, one group after another. A request that held its body's share
// while it waited for the tree's kept the others from ever having all of
// theirs, until the wait's bound.
TEST_F(BusyServerTest, FiltersWaitingForMemoryHoldNoneOfIt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit this test sets";
#endif
  const std::string query = R"({"filter":"fileMethod.name = \"testCartP1C7M7\""})";
  std::string padded = query;
  padded.insert(padded.size() - 1, R"(,"padding":")" + std::string(1048000 - padded.size() - 14, 'x') + "\"");
  const struct {
    const char* name;
    long limit;    // of address space over idle, MiB; 0: none
    int packages;  // of the test tree, about 150 KB each
    std::size_t callers;
    const std::string& body;
  } cases[] = {
      // The tree's share, six bytes for each of its 60 MB, is cut to all that
      // large shares may take: under a budget of about 300 MiB, as a tree of
      // 125 MB is under the usual one.
      {"two filters that each take all the memory", 400, 400, 2, query},
      // Their bodies' shares, 12 MiB each, alone fill the usual budget; the
      // tree's, 3.4 MiB, is a large share of its own.
      {"64 filters of 1 MB bodies", 0, 4, 64, padded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeOptions options;
    if (c.limit > 0) {
      const long idle_size = IdleServer().first;
      ASSERT_GT(idle_size, 0);
      options.launcher = {"/usr/bin/prlimit", "--as=" + std::to_string(idle_size + (c.limit << 20))};
    }
    testsupport::WriteFile(project() / ".cindral" / "filter_output.json", TestTree(c.packages, 20, 30));
    ServeProcess serve(svc_, project(), home(), options);
    ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
    const std::vector<Timed> filters = PostHeadsThenBodies(serve.Port(), "/v1/filter", c.body, c.callers, 500ms);
    Clock::duration shortest = Clock::duration::max(), longest{};
    for (const Timed& f : filters) {
      EXPECT_EQ(f.status, 200) << f.body.substr(0, 300);
      EXPECT_NE(f.body.find("testCartP1C7M7"), std::string::npos) << f.body.substr(0, 300);
      shortest = std::min(shortest, f.took);
      longest = std::max(longest, f.took);
    }
    // None waited for more than the others took (each may take half as long
    // again as the quickest on a busy machine).
    EXPECT_LT(longest, static_cast<long>(c.callers) * shortest * 3 / 2 + testsupport::Widened(10s))
        << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms, the first "
        << std::chrono::duration_cast<std::chrono::milliseconds>(shortest).count() << " ms";
    EXPECT_EQ(serve.Interrupt().exit_code, 0);
    svc_.ClearLog();
  }
}

// Under a 1 GiB address-space limit a 4 MiB discover's share is cut to all
// that large shares may take. While a first discover waits on a slow
// project look-up and such a discover waits for its share, a filter, whose
// share fits, is answered at once; the waiting discover is answered once the
// first ends, not before: a first discover of 4 MiB, whose own share was
// cut, still counts what it holds while it waits on the service.
TEST_F(BusyServerTest, AShareThatFitsPassesOneThatWaitsForAllTheMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit this test sets";
#endif
  // Long enough that the filter, a second behind it, is answered first
  // however busy the machine.
  svc_.Set("GET", "/tovald/v1.0/project/slow",
           fakeservice::Reply(200, ProjectFoundReply("slow")).Delay(testsupport::Widened(12s)).Forever());
  svc_.Set("GET", "/tovald/v1.0/project/quick", fakeservice::Reply(200, ProjectFoundReply("quick")).Forever());
  // About 1.2 MB: the filter's share is a large one.
  testsupport::WriteFile(project() / ".cindral" / "filter_output.json", TestTree(8, 20, 30));
  ServeProcess serve(svc_, project(), home(), {.launcher = {"/usr/bin/prlimit", "--as=" + std::to_string(1l << 30)}});
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  const int port = serve.Port();
  const std::string large = DiscoverBody("quick", "0.2", 4 * kMiB);
  for (const std::size_t first : {kMiB, 4 * kMiB}) {
    SCOPED_TRACE("a first discover of " + std::to_string(first / kMiB) + " MiB");
    const std::size_t looked_up = LookUps("slow");
    Timed slow, waiting, filter;
    {
      std::jthread slow_caller([&] { slow = Call(port, "POST", "/v1/discover", DiscoverBody("slow", "0.2", first)); });
      ASSERT_TRUE(ChildProcess::WaitUntil([&] { return LookUps("slow") > looked_up; }, testsupport::Widened(30s)))
          << serve.Child().OutputSoFar();
      std::jthread waiting_caller([&] { waiting = Call(port, "POST", "/v1/discover", large); });
      // Its head is read at once, and it waits for its share.
      std::this_thread::sleep_for(1s);
      filter = Call(port, "POST", "/v1/filter", kTinyFilter);
    }
    EXPECT_EQ(filter.status, 200) << filter.body;
    EXPECT_LT(filter.ended, slow.ended) << "the filter waited for the discover on the slow look-up";
    for (const Timed* d : {&slow, &waiting}) {
      EXPECT_EQ(d->status, 500) << d->body;
      EXPECT_NE(d->body.find("discovery only allowed for version 0.3"), std::string::npos) << d->body;
    }
    EXPECT_GE(waiting.ended, slow.ended) << "the waiting discover passed the one that held its memory";
  }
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
  const auto [idle_size, idle_rss] = IdleServer();
  ASSERT_GT(idle_size, 0);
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
