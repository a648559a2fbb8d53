// The file locks that let runs on one machine take turns: held by another
// process, planted links, the switch, and the manager's end.
#include "platform/process.h"
#include "support/faketunnel.h"
#include "unit/tunnels/tunnel_fixture.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FileLockTest : public TunnelFixture {
 protected:
  // Builds the exact error text expected when a lock cannot be taken, punctuation and the trailing
  // space included.
  std::string LockText(const std::string& path, const std::string& cause) {
    return "failed to acquire lock for binary download: " + path +
           ".If the problem persists, try deleting the file. Error " + cause + " ";
  }
};

TEST_F(FileLockTest, AnotherProcessHoldingTheLockPastTheLimit) {
  global::UseCLIFileLock = true;
  ASSERT_TRUE(platform::EnsurePrivateFolder());
  const std::string path = tunnelmanager::LockFilePath("MV.lock");
  ASSERT_EQ(path, (shared_tmp_.path() / PrivateFolderName() / "MV.lock").string());
  auto manager = Manager();
  {
    // While holder keeps the lock, a 200 ms attempt must fail with the deadline message.
    LockHolder holder(path);
    ASSERT_TRUE(holder.Held());
    auto lock = manager->AcquireFileLock(path, 200ms);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().Text(), LockText(path, "context deadline exceeded"));

    // The download waits for the same lock and sends nothing while it cannot have it.
    ASSERT_EQ(svc_.LoadScenario(testsupport::FakeTunnelScenario()), "");
    // The download's waits are scaled down so that its wait for the same lock ends quickly, and
    // the scale is reset right after the call.
    httpclient::SetWaitScale(0.001);
    errs::error err = manager->DownloadBinary(core::Background());
    httpclient::SetWaitScale(-1);
    EXPECT_EQ(err.Text(), LockText(path, "context deadline exceeded"));
    EXPECT_TRUE(svc_.Requests().empty());
    EXPECT_FALSE(fs::exists(Program()));
  }
  // Once the other process is gone the lock is ours, and ours alone until released.
  auto first = manager->AcquireFileLock(path, 200ms);
  // Success needs both a value and a non-null lock; while that lock is held a second attempt
  // fails, and resetting it releases the lock.
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().Text());
  EXPECT_FALSE(manager->AcquireFileLock(path, 100ms));
  first->reset();
  EXPECT_TRUE(manager->AcquireFileLock(path, 100ms));
  EXPECT_EQ(SharedTemp(), std::vector<std::string>{PrivateFolderName()});
  // The lock file is created with mode 0600 inside the private folder, which stays the only entry
  // of the shared temp folder.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600));
}

TEST_F(FileLockTest, TheManagersEndOrTheCallersStopsTheWait) {
  global::UseCLIFileLock = true;
  ASSERT_TRUE(platform::EnsurePrivateFolder());
  const std::string path = tunnelmanager::LockFilePath("freeport.lock");
  LockHolder holder(path);
  ASSERT_TRUE(holder.Held());
  // Cancelling either the manager's context or the caller's must end a 300 s wait within 5 s, with
  // the cancelled message.
  for (bool callers : {false, true}) {
    SCOPED_TRACE(callers ? "the caller's end" : "the manager's end");
    auto [ctx, cancel] = core::WithCancel(core::Background());
    auto [caller, endCaller] = core::WithCancel(core::Background());
    auto manager = Manager(ctx);
    if (callers) endCaller();
    else cancel();
    const auto asked = std::chrono::steady_clock::now();
    auto lock = manager->AcquireFileLock(path, 300s, caller);
    ASSERT_FALSE(lock);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    EXPECT_EQ(lock.error().Text(), LockText(path, "context canceled"));
  }
}

TEST_F(FileLockTest, PlantedLinkIsNotFollowed) {
  global::UseCLIFileLock = true;
  ASSERT_TRUE(platform::EnsurePrivateFolder());
  const std::string path = tunnelmanager::LockFilePath("MV.lock");
  const fs::path victim = target_.path() / "victim";
  // The lock path is made a link to a file that does not exist. The attempt must fail and must not
  // create that file through the link.
  fs::create_symlink(victim, path);
  auto lock = Manager()->AcquireFileLock(path, 100ms);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().Text().rfind("failed to acquire lock for binary download: " + path + ".", 0), 0u)
      << lock.error().Text();
  EXPECT_FALSE(fs::exists(victim));
}

TEST_F(FileLockTest, SwitchOffLocksNothing) {
  // With the switch not set in this test, acquiring succeeds with a null lock and creates no
  // private folder.
  auto lock = Manager()->AcquireFileLock(tunnelmanager::LockFilePath("MV.lock"), 100ms);
  ASSERT_TRUE(lock);
  EXPECT_EQ(*lock, nullptr);
  EXPECT_TRUE(SharedTemp().empty());
}

}  // namespace
}  // namespace cindral::testing
