// `cindral serve` and `cindral web` when a request that waits for its share
// of the memory budget leaves the queue without it: once it has waited out
// its patience, the shares behind it that would not fit beside it wait;
// when it leaves (its caller hangs up, or it is refused at the end of its
// wait), they are granted at once, not kept waiting until their own wait
// runs out and refused with figures that show they fit.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "discover_support.h"
#include "raw_http_support.h"
#include "serve_support.h"
#include "support/slow_build.h"
#include "web_support.h"

namespace cindral::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1 << 20;

std::string DiscoverHead(int port, std::size_t length) {
  return "POST /v1/discover HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

enum class Leaves { kHangsUp, kIsRefused };

class MemoryWaitersTest : public ServeTestBase, public ::testing::WithParamInterface<std::tuple<bool, Leaves>> {
 protected:
  bool Web() const { return std::get<0>(GetParam()); }
  Leaves How() const { return std::get<1>(GetParam()); }
};

// Under an address-space limit of 1 GiB large shares may take about 349 MiB
// at once. A discover of 4 MiB waits on a project look-up that never answers
// and holds about 47 MiB meanwhile; a second one, for a project found at
// once, needs all 349 MiB and waits. Once it has waited out its patience
// (10 s), a discover of 1 MiB (96 MiB, which fits in what is free) waits too,
// as it does not fit beside it. The second leaves: the third is answered
// within moments, and not for lack of memory.
TEST_P(MemoryWaitersTest, AShareKeptBackByAWaiterOutOfPatienceIsGrantedWhenItLeaves) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit this test sets";
#endif
  svc_.Set("GET", "/tovald/v1.0/project/slow", fakeservice::Reply(200, ProjectFoundReply("slow")).Delay(300s).Forever());
  svc_.Set("GET", "/tovald/v1.0/project/quick", fakeservice::Reply(200, ProjectFoundReply("quick")).Forever());
  LocalServer server(Web(), svc_, project(), home(), {"/usr/bin/prlimit", "--as=" + std::to_string(1l << 30)});
  const int port = server.Port();
  ASSERT_NE(port, 0) << server.Child().OutputSoFar();

  // The holder: its body is read and decoded, then it waits on the service.
  const std::string held = DiscoverBody("slow", "0.2", 4 * kMiB);
  auto holder = std::make_unique<RawConnection>(port);
  ASSERT_TRUE(holder->Send(DiscoverHead(port, held.size()) + held));
  ASSERT_TRUE(ChildProcess::WaitUntil([&] { return !svc_.RequestsTo("GET", "/tovald/v1.0/project/slow").empty(); },
                                      testsupport::Widened(30s)))
      << server.Child().OutputSoFar();

  // The waiter: its head asks for more than is free, so its body is not read.
  auto waiter = std::make_unique<RawConnection>(port);
  ASSERT_TRUE(waiter->Send(DiscoverHead(port, 4 * kMiB)));
  std::string waiter_reply;
  Clock::time_point waiter_ended{};
  std::jthread waiter_reader;
  if (How() == Leaves::kIsRefused) {
    waiter_reader = std::jthread([&] {
      waiter_reply = waiter->ReadAll(testsupport::Widened(120s));
      waiter_ended = Clock::now();
    });
  }
  // Out of patience.
  std::this_thread::sleep_for(12s);

  int kept_status = -1;
  std::string kept_body;
  Clock::time_point kept_ended{};
  std::jthread kept([&] {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(testsupport::Widened(150s));
    cli.set_write_timeout(testsupport::Widened(150s));
    auto r = cli.Post("/v1/discover", DiscoverBody("quick", "0.2", kMiB), "application/json");
    kept_ended = Clock::now();
    if (r) {
      kept_status = r->status;
      kept_body = r->body;
    }
  });
  // Its head read, it waits behind the waiter.
  std::this_thread::sleep_for(1s);

  Clock::time_point left{};
  if (How() == Leaves::kHangsUp) {
    waiter.reset();
    left = Clock::now();
  } else {
    waiter_reader.join();
    left = waiter_ended;
    EXPECT_EQ(ReplyStatus(waiter_reply), 503) << waiter_reply;
    EXPECT_NE(waiter_reply.find("short of memory"), std::string::npos) << waiter_reply;
  }
  kept.join();

  EXPECT_EQ(kept_status, 500) << kept_body;
  EXPECT_NE(kept_body.find("discovery only allowed for version 0.3"), std::string::npos) << kept_body;
  EXPECT_EQ(kept_body.find("short of memory"), std::string::npos) << kept_body;
  EXPECT_LT(kept_ended - left, testsupport::Widened(3s))
      << "answered " << std::chrono::duration_cast<std::chrono::milliseconds>(kept_ended - left).count()
      << " ms after the waiter left";

  // The holder's caller goes too, which ends its look-up.
  holder.reset();
  EXPECT_TRUE(ChildProcess::WaitUntil([&] { return Count(server.Child().OutputSoFar(), "\"/v1/discover\"") >= 3; },
                                      testsupport::Widened(10s)))
      << server.Child().OutputSoFar();
  EXPECT_EQ(server.Interrupt().exit_code, 0) << server.Child().OutputSoFar();
}

INSTANTIATE_TEST_SUITE_P(ServeAndWeb, MemoryWaitersTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(Leaves::kHangsUp, Leaves::kIsRefused)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Web" : "Serve") +
                                  (std::get<1>(info.param) == Leaves::kHangsUp ? "WaiterHangsUp" : "WaiterIsRefused");
                         });

}  // namespace
}  // namespace cindral::testing
