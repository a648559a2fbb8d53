// A tunnel manager against the stand-in service, with a target directory, a
// temporary folder of its own (TMPDIR, where the private lock folder lands)
// and the call log of the stand-in tunnel program.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/global/global.h"
#include "pkg/tunnelmanager/tunnelmanager.h"
#include "support/faketool.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace cindral::testing {

// Another process holding the lock on path until it is destroyed.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      char one = 1;
      if (::write(ready[1], &one, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char got = 0;
    held_ = ::read(ready[0], &got, 1) == 1;
    ::close(ready[0]);
  }
  ~LockHolder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool Held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

class TunnelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    seam_ = std::make_unique<fakeservice::ScopedServiceSeam>(svc_.BaseURL());
    cfg_.Env = "prod";
    cfg_.User = "config-user";
    cfg_.Key = "config-key";
    cfg_.TargetDirectory = target_.str();
  }
  void TearDown() override { global::UseCLIFileLock = false; }

  std::unique_ptr<tunnelmanager::TunnelManager> Manager(core::Context ctx = core::Background()) {
    return std::make_unique<tunnelmanager::TunnelManager>(std::move(ctx), &cfg_, &log_);
  }
  std::filesystem::path Program() const { return target_.path() / "MV"; }
  // The names in the temporary folder that every user shares.
  std::vector<std::string> SharedTemp() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(shared_tmp_.path())) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }
  static std::string PrivateFolderName() { return "cindral-" + std::to_string(::geteuid()); }

  testsupport::TempDir target_{"cindral-tunnel-target"};
  testsupport::TempDir shared_tmp_{"cindral-tunnel-tmp"};
  testsupport::FakeTools tools_;
  // Set after the folders above are made, so only what the code under test
  // puts into the temporary folder lands in shared_tmp_.
  testsupport::ScopedEnv tmpdir_{"TMPDIR", shared_tmp_.str()};
  fakeservice::FakeService svc_;
  std::unique_ptr<fakeservice::ScopedServiceSeam> seam_;
  config::Config cfg_;
  fakeservice::CaptureLogger log_;
};

}  // namespace cindral::testing
