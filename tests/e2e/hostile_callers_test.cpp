// The HTTP layer of the local servers against callers that misbehave on
// purpose or by accident, through `cindral serve` and `cindral web`: bodies
// framed so that they could pass for a next request, malformed and endless
// chunked bodies, bodies that stop arriving, descriptors run out by held
// connections, a stop held by a half-sent request, announced lengths that
// would take the address space, and long work for callers that have gone.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "raw_http_support.h"
#include "serve_support.h"
#include "support/faketool.h"
#include "support/files.h"
#include "support/slow_build.h"
#include "web_support.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How many times text holds what.
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // Matches do not overlap, because the search resumes after each match: Count("aaaa", "aa") is 2.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class HostileCallersTest : public ServeTestBase {
 protected:
  // Host header naming the loopback address and the port that serve listens on.
  static std::string Host(int port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
  // A request line and header to the filter, without the blank line that ends it.
  static std::string FilterHead(int port) {
    // Leaving out the blank line lets each case append its own framing headers before the head
    // ends.
    return "POST /v1/filter HTTP/1.1\r\n" + Host(port) + "Content-Type: application/json\r\n";
  }
  // Waits until serve has read everything sent on c.
  static bool Read(ServeProcess& serve, const RawConnection& c) {
    // Polls for up to 10s until ServerHasReadConnection holds for serve's pid, its port and c's
    // local port. Tests call it before acting on a request they know is incomplete.
    return ChildProcess::WaitUntil(
        [&] { return ServerHasReadConnection(serve.Child().Pid(), serve.Port(), testsupport::LocalPort(c.Fd())); },
        10s);
  }
  // How many of conns serve holds open with everything sent on them read.
  static std::size_t HeldAndRead(ServeProcess& serve, const std::vector<std::unique_ptr<RawConnection>>& conns) {
    // Every descriptor target of serve's process, read from /proc, where a socket shows as
    // socket:[inode]. A read error leaves an empty entry instead of throwing.
    std::set<std::string> held;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(serve.Child().Pid()) + "/fd", ec)) {
      std::error_code lec;
      held.insert(fs::read_symlink(e.path(), lec).string());
    }
    std::map<int, SocketEntry> server_side;  // by the client's port
    // Server-side entries on serve's port in state 0x01, keyed by the client's port so that each
    // connection in conns finds its own.
    for (const auto& s : Sockets()) {
      if (s.local_port == serve.Port() && s.state == 0x01) server_side[s.remote_port] = s;
    }
    std::size_t n = 0;
    for (const auto& c : conns) {
      auto it = server_side.find(testsupport::LocalPort(c->Fd()));
      // A connection counts once its server-side entry has an empty rx_queue and its inode is
      // still among serve's descriptors, meaning it has been read and is still held.
      if (it != server_side.end() && it->second.rx_queue == 0 && held.contains("socket:[" + it->second.inode + "]")) ++n;
    }
    return n;
  }
};

TEST_F(HostileCallersTest, ABodyWhoseEndCannotBeToldIsRefusedAndNeverReadAsARequest) {
  ServeProcess serve(svc_, project(), home());
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  // A complete request hidden in the body: if serve took the body's end from the wrong framing,
  // these bytes would be answered as a second request.
  const std::string smuggled = "GET /health HTTP/1.1\r\n" + Host(serve.Port()) + "\r\n";
  struct Case {
    std::string framing;
    std::string body;
  };
  // Codings other than chunked alone, chunked that is not last, repeated Transfer-Encoding
  // headers, and a coding paired with Content-Length all leave the body's end undecided.
  const Case cases[] = {
      {"Transfer-Encoding: gzip\r\n", smuggled},
      {"Transfer-Encoding: identity\r\n", smuggled},
      {"Transfer-Encoding: deflate, gzip\r\n", smuggled},
      {"Transfer-Encoding: chunked, identity\r\n", smuggled},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", smuggled},
      // Both a coding and a length: the length would be used.
      {"Transfer-Encoding: gzip\r\nContent-Length: 2\r\n", "{}" + smuggled},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n" + smuggled},
  };
  for (const auto& k : cases) {
    RawConnection c(serve.Port());
    ASSERT_TRUE(c.Open());
    ASSERT_TRUE(c.Send(FilterHead(serve.Port()) + k.framing + "\r\n" + k.body));
    const std::string reply = c.ReadAll(testsupport::Widened(5s));
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 400") << k.framing << reply;
    // A single status line in the whole reply means the smuggled GET got no answer on this
    // connection.
    EXPECT_EQ(Count(reply, "HTTP/1.1 "), 1u) << k.framing << reply;
    EXPECT_TRUE(c.SawClose()) << k.framing;
  }
  const auto run = serve.Interrupt();
  EXPECT_EQ(run.exit_code, 0);
  // Nor was /health ever logged as served, which is checked in serve's full output after it stops.
  EXPECT_EQ(run.out.find("\"/health\""), std::string::npos) << run.out;
}

TEST_F(HostileCallersTest, AMalformedChunkedBodyIsRefusedAndLogged) {
  ServeProcess serve(svc_, project(), home());
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  const std::string chunked = FilterHead(serve.Port()) + "Transfer-Encoding: chunked\r\n\r\n";
  // In order: not hex, negative, 17 hex digits (more than 64 bits can hold), data longer than its
  // size, and lines ended by LF alone.
  const std::string bodies[] = {
      "zz\r\n{}\r\n0\r\n\r\n",
      "-2\r\n{}\r\n0\r\n\r\n",
      "10000000000000002\r\n{}\r\n0\r\n\r\n",
      "2\r\n{}  \r\n0\r\n\r\n",  // longer than its size
      "2\n{}\n0\n\n",            // bare line feeds
  };
  for (const auto& body : bodies) {
    RawConnection c(serve.Port());
    ASSERT_TRUE(c.Open());
    ASSERT_TRUE(c.Send(chunked + body));
    const std::string reply = c.ReadAll(testsupport::Widened(5s));
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 400") << body << reply;
    EXPECT_TRUE(c.SawClose()) << body;
  }
  // Each refusal has its line in the log.
  EXPECT_TRUE(ChildProcess::WaitUntil(
      [&] { return Count(serve.Child().OutputSoFar(), "| 400 |") >= std::size(bodies); }, 5s))
      << serve.Child().OutputSoFar();
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

TEST_F(HostileCallersTest, AnEndlessChunkLineOrTrailerIsRefusedWithinABound) {
  ServeProcess serve(svc_, project(), home());
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  const std::string chunked = FilterHead(serve.Port()) + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string start;  // followed by filler without a line end
  };
  // A chunk extension and a trailer header that never end: both must be cut off at some size
  // rather than buffered.
  const Case cases[] = {{"chunk-size line", "1;ext="}, {"trailer", "2\r\n{}\r\n0\r\nX-Pad: "}};
  // 1 << 20 bytes, which is 1 MiB per send, so the 128 in the call below make the 128 MiB.
  const std::string filler(1 << 20, 'a');
  for (const auto& k : cases) {
    RawConnection c(serve.Port());
    ASSERT_TRUE(c.Open());
    // Up to 128 MiB, until the server stops taking it.
    const std::string reply = c.SendReading(chunked + k.start, filler, 128, "", testsupport::Widened(20s));
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 400") << k.name << ": " << reply.substr(0, 200);
  }
  // VmHWM is serve's peak resident size; after both cases it must stay under PeakBoundBytes(64 *
  // 1024).
  EXPECT_LT(StatusBytes(serve.Child().Pid(), "VmHWM:"), PeakBoundBytes(64 * 1024));
  // Serve still answers ordinary requests after the refusals.
  auto r = serve.Client().Get("/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

TEST_F(HostileCallersTest, ABodyThatStopsArrivingEndsItsConnection) {
  ServeProcess serve(svc_, project(), home());
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  const std::string head = FilterHead(serve.Port());
  struct Case {
    std::string name;
    std::string sent;
  };
  // Each case stops short of what it promised: 20 bytes announced but 9 sent, none sent at all, or
  // a 0x14-byte (20-byte) chunk begun with 9.
  const Case cases[] = {
      {"half a body", head + "Content-Length: 20\r\n\r\n{\"query\":"},
      {"no body at all", head + "Content-Length: 20\r\n\r\n"},
      {"half a chunk", head + "Transfer-Encoding: chunked\r\n\r\n14\r\n{\"query\":"},
  };
  struct Watch {
    std::unique_ptr<RawConnection> c;
    std::string reply;
    Clock::duration took{};
  };
  // The connections and their readers run together, so the three timeouts overlap and one wait
  // covers them all.
  std::vector<Watch> watches(std::size(cases));
  {
    // The jthreads join at the end of this block, so every reply and duration is set before the
    // checks below.
    std::vector<std::jthread> readers;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      watches[i].c = std::make_unique<RawConnection>(serve.Port());
      ASSERT_TRUE(watches[i].c->Open());
      ASSERT_TRUE(watches[i].c->Send(cases[i].sent));
      readers.emplace_back([&w = watches[i]] {
        const auto start = Clock::now();
        w.reply = w.c->ReadAll(testsupport::Widened(20s));
        w.took = Clock::now() - start;
      });
    }
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(watches[i].c->SawClose()) << cases[i].name;
    // Each connection must end with a 408 and a close within 12s (widened), well inside the
    // reader's 20s.
    EXPECT_LT(watches[i].took, testsupport::Widened(12s)) << cases[i].name;
    EXPECT_EQ(watches[i].reply.substr(0, 12), "HTTP/1.1 408") << cases[i].name << ": " << watches[i].reply;
  }
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

TEST_F(HostileCallersTest, HeldConnectionsAtTheDescriptorLimitDoNotKeepTheHealthCheckOut) {
  constexpr int kHeld = 2000;
  // This test holds its ends of the connections itself.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // The test needs 2000 client ends plus 200 spare descriptors. It raises the soft limit toward
  // the hard limit and skips if that is still too low.
  if (own.rlim_cur < kHeld + 200) {
    own.rlim_cur = std::min<rlim_t>(own.rlim_max, kHeld + 200);
    ::setrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_cur < kHeld + 200) GTEST_SKIP() << "this process may not hold " << kHeld << " connections";
  }
  // Serve itself runs with only 1024 descriptors, so 2000 connections are more than it can hold at
  // once.
  ServeProcess serve(svc_, project(), home(), {.launcher = {"/usr/bin/prlimit", "--nofile=1024"}});
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  // 1000 bytes announced and 500 sent, so each request stays incomplete.
  const std::string half = FilterHead(serve.Port()) + "Content-Length: 1000\r\n\r\n" + std::string(500, ' ');
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<RawConnection>(serve.Port()));
    ASSERT_TRUE(held.back()->Open()) << i;
    held.back()->Send(half);  // the server may have closed it already
  }
  // The server has taken every connection that waited to be accepted.
  auto backlog = [&] {
    for (const auto& s : Sockets()) {
      // The listening entry on serve's port, whose rx_queue is read as the number still waiting.
      // -1 means no entry was found, which keeps the wait failing.
      if (s.state == 0x0A && s.local_port == serve.Port()) return s.rx_queue;
    }
    return -1l;
  };
  EXPECT_TRUE(ChildProcess::WaitUntil([&] { return backlog() == 0; }, 10s)) << backlog();
  // Three health checks in a row, each answered within 1s (widened) even though serve is at its
  // limit.
  for (int i = 0; i < 3; ++i) {
    auto cli = serve.Client();
    cli.set_connection_timeout(testsupport::Widened(1s));
    cli.set_read_timeout(testsupport::Widened(1s));
    const auto start = Clock::now();
    auto r = cli.Get("/health");
    const auto took = Clock::now() - start;
    ASSERT_TRUE(r) << "attempt " << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_LT(took, testsupport::Widened(1s)) << "attempt " << i;
  }
  // The test's own ends are closed before serve is stopped.
  held.clear();
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

TEST_F(HostileCallersTest, CtrlCEndsServeAndWebWhileARequestIsHalfSent) {
  {
    ServeProcess serve(svc_, project(), home());
    ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
    RawConnection c(serve.Port());
    ASSERT_TRUE(c.Open());
    // 9 of the 20 announced bytes, so the body is still awaited when SIGINT arrives.
    ASSERT_TRUE(c.Send(FilterHead(serve.Port()) + "Content-Length: 20\r\n\r\n{\"query\":"));
    // Signals only once serve has read those bytes, so it is waiting for the rest of the body
    // rather than still receiving.
    ASSERT_TRUE(Read(serve, c));
    serve.Child().Signal(SIGINT);
    // Serve must exit within 1s (widened), with code 0, despite the pending body.
    auto run = serve.Child().WaitFor(testsupport::Widened(1s));
    ASSERT_TRUE(run) << "serve still running";
    EXPECT_EQ(run->exit_code, 0) << run->out;
  }
  {
    WebProcess web(svc_, project(), home());
    const int port = web.WaitServing();
    ASSERT_NE(port, 0) << web.Child().OutputSoFar();
    RawConnection c(port);
    ASSERT_TRUE(c.Open());
    // The same for web: 40 bytes announced and 16 sent.
    ASSERT_TRUE(c.Send("POST /v1/saveYaml HTTP/1.1\r\n" + Host(port) +
                       "Content-Type: application/json\r\nContent-Length: 40\r\n\r\n{\"relativePath\":"));
    ASSERT_TRUE(ChildProcess::WaitUntil(
        [&] { return ServerHasReadConnection(web.Child().Pid(), port, testsupport::LocalPort(c.Fd())); }, 10s));
    web.Child().Signal(SIGINT);
    auto run = web.Child().WaitFor(testsupport::Widened(1s));
    ASSERT_TRUE(run) << "web still running";
    EXPECT_EQ(run->exit_code, 0) << run->out;
  }
}

TEST_F(HostileCallersTest, AnnouncedLengthsTakeNoMemoryBeforeTheirBytesArrive) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit this test sets";
#endif
  // Address space capped at 1,610,612,736 bytes (1.5 GiB).
  ServeProcess serve(svc_, project(), home(), {.launcher = {"/usr/bin/prlimit", "--as=1610612736"}});
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  // 300 bodies of the largest length taken (a job record's), each begun
  // with one byte: all taken at once they would need 1.2 GiB.
  const std::string head = "POST /v1/discover HTTP/1.1\r\n" + Host(serve.Port()) +
                           "Content-Type: application/json\r\nContent-Length: " + std::to_string(4 << 20) +
                           "\r\n\r\n{";
  std::vector<std::unique_ptr<RawConnection>> held;
  // 4 << 20 is 4,194,304 bytes per request; 300 such requests announce 1,258,291,200 bytes.
  for (int i = 0; i < 300; ++i) {
    held.push_back(std::make_unique<RawConnection>(serve.Port()));
    ASSERT_TRUE(held.back()->Open());
    ASSERT_TRUE(held.back()->Send(head));
  }
  // Done once serve has read the one byte on all 300 connections and still holds them, or once
  // serve has ended; the next assert tells those two apart.
  EXPECT_TRUE(ChildProcess::WaitUntil([&] { return serve.Ended() || HeldAndRead(serve, held) == held.size(); }, 10s))
      << HeldAndRead(serve, held) << " of " << held.size() << " read\n"
      << serve.Child().OutputSoFar();
  ASSERT_FALSE(serve.Ended()) << serve.Child().OutputSoFar();
  // Serve still answers while every announced body is pending.
  auto r = serve.Client().Get("/health");
  ASSERT_TRUE(r) << serve.Child().OutputSoFar();
  EXPECT_EQ(r->status, 200);
  held.clear();
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

TEST_F(HostileCallersTest, QueuedLongWorkWhoseCallerLeftIsNotRun) {
  constexpr int kPool = 32;  // long handlers at once
  constexpr int kGone = 10;
  svc_.Set("GET", "/tovald/v1.0/asset-version/taskwell-java",
           fakeservice::Reply(200, R"({"name":"taskwell-java","min":"1.0.0","max":"3.0.0"})"));
  testsupport::FakeTools tools;
  // Every scan holds its thread of the pool until the test lets it go.
  const fs::path go = tmp_.path() / "go";
  // The fake java answers -scan by checking for the go file every 0.05s, up to 1200 times (60s),
  // then writing {} to its fifth argument. Any other call does nothing.
  tools.Add("java", "case \"$3\" in\n  -scan) i=0; while [ ! -e '" + go.string() +
                        "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done; printf '{}' > \"$5\";;\nesac");
  fs::copy_file(fs::path(CINDRAL_FIXTURES) / "discovery" / "v3_maven" / "pom.xml", project() / "pom.xml");
  testsupport::WriteFile(project() / "taskwell-java-3.0.0.jar", "PK engine");
  ServeProcess serve(svc_, project(), home());
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();

  std::atomic<int> answered{0};
  std::vector<std::jthread> scans;
  // 32 callers of /v1/env, one per long handler, each willing to wait 120s (widened).
  for (int i = 0; i < kPool; ++i) {
    scans.emplace_back([&] {
      auto cli = serve.Client();
      cli.set_read_timeout(testsupport::Widened(120s));
      if (auto r = cli.Get("/v1/env"); r) ++answered;
    });
  }
  // All 32 scans are running, so any further /v1/env request must queue.
  ASSERT_TRUE(ChildProcess::WaitUntil([&] { return tools.Calls().size() >= kPool; }, 60s)) << tools.Calls().size();
  // Asset-version requests made so far; queued requests that never run must add none.
  const std::size_t calls_of_the_running = svc_.RequestsTo("GET", "/tovald/v1.0/asset-version/taskwell-java").size();

  // Callers that send their request and leave while it waits for its turn.
  for (int i = 0; i < kGone; ++i) {
    RawConnection c(serve.Port());
    ASSERT_TRUE(c.Open());
    ASSERT_TRUE(c.Send("GET /v1/env HTTP/1.1\r\n" + Host(serve.Port()) + "\r\n"));
    // Each caller leaves only after serve has read its request, so the request is queued rather
    // than still in transit. The connection ends with the loop's scope.
    ASSERT_TRUE(Read(serve, c));
  }
  // Creating go releases every waiting scan.
  testsupport::WriteFile(go, "");
  // Clearing joins the 32 callers, each left holding its answer or its timeout.
  scans.clear();
  EXPECT_EQ(answered.load(), kPool);
  // Each request that was not run has its line in the log.
  EXPECT_TRUE(ChildProcess::WaitUntil(
      [&] {
        // Waits for the ten 499 lines, or stops early if a queued request ran a 33rd scan.
        return Count(serve.Child().OutputSoFar(), "| 499 |") >= kGone || tools.Calls().size() > kPool;
      },
      30s));
  // No scan beyond the first 32, no new asset-version request, and exactly one 499 line per caller
  // that left.
  EXPECT_EQ(tools.Calls().size(), static_cast<std::size_t>(kPool));
  EXPECT_EQ(svc_.RequestsTo("GET", "/tovald/v1.0/asset-version/taskwell-java").size(), calls_of_the_running);
  EXPECT_EQ(Count(serve.Child().OutputSoFar(), "| 499 |"), static_cast<std::size_t>(kGone))
      << serve.Child().OutputSoFar();
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

}  // namespace
}  // namespace cindral::testing
