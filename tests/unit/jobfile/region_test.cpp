// The region check against the stand-in's queue list.
#include "pkg/regionmanager/region.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/core/models/codec.h"
#include "pkg/global/global.h"
#include "pkg/utils/httpclient/httpclient.h"

namespace cindral::regionmanager {
namespace {

using fakeservice::Reply;

// Reply body for the queue list, keyed by platform, then region, then OS, with a storage name per
// region.
constexpr const char* kQueues =
    R"({"message":"ok","data":{"azure":{"eastus":{"win":"q-win.fifo","linux":"q-linux","storage":"st-east"},)"
    R"("centralus":{"mac":"q.fifo.main"}}}})";

// Wraps the text as the regionConfig key of a job file, so both a map and a bare VM list can be
// tested. On failure it records the error and returns an empty Config.
Config Decode(const std::string& text) {
  auto rec = models::DecodeYaml("regionConfig: " + text);
  EXPECT_TRUE(rec) << rec.error().Text();
  return rec ? rec->RegionConfig : Config{};
}

class RegionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    seam_.emplace(svc_.BaseURL());
    cfg_.Env = "prod";
    cfg_.User = "alice";
    cfg_.Key = "secret";
    // The prod base URL, with the fake service's base URL cut from its front, plus kQueuesPath, is
    // the route the queue list is served on.
    path_ = global::Lookup(global::TovaldBaseURL(), "prod").substr(svc_.BaseURL().size()) + kQueuesPath;
    svc_.Set("GET", path_, Reply(200, kQueues));
  }
  void TearDown() override { seam_.reset(); }
  errs::error Check(Config& rc) {
    // A new Region and retriable client are built on each call, so retry counts are per check.
    return Region(cfg_, &log_, httpclient::GetRetriableClient(std::chrono::seconds(60)))
        .Validate(core::Context::Background(), rc);
  }
  size_t Requests() { return svc_.RequestsTo("GET", path_).size(); }

  fakeservice::FakeService svc_;
  std::optional<fakeservice::ScopedServiceSeam> seam_;
  fakeservice::CaptureLogger log_;
  config::Config cfg_;
  std::string path_;
};

TEST_F(RegionTest, FillsQueuesWithoutFifoAndTheStorageName) {
  Config rc = Decode(
      "{vm: [{region: eastus, os: ' WIN ', platform: ' Azure ', queueName: mine}, {region: centralus, os: mac}],"
      " storage: {enabled: true, region: EASTUS, name: x, platform: aws}}");
  // A ".fifo" suffix is removed only at the end: "q-win.fifo" becomes "q-win" but "q.fifo.main" is
  // kept. A given queueName is replaced, and a missing platform becomes "azure". Storage region
  // EASTUS matches eastus regardless of case and takes the name and platform from the reply.
  ASSERT_FALSE(Check(rc));
  EXPECT_EQ(rc.VM[0].QueueName, "q-win");
  EXPECT_EQ(rc.VM[0].Platform, " Azure ");  // looked up trimmed and in lower case, kept as written
  EXPECT_EQ(rc.VM[1].QueueName, "q.fifo.main");
  EXPECT_EQ(rc.VM[1].Platform, "azure");
  EXPECT_EQ(rc.Storage, (StorageConfig{"EASTUS", true, "st-east", "azure"}));

  auto seen = svc_.RequestsTo("GET", path_);
  // One request serves every VM and the storage entry.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].BasicAuth(), std::make_pair(std::string("alice"), std::string("secret")));
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_TRUE(log_.Has(lumber::Level::kDebug,
                       "Region Config provided: Region: eastus, Platform:  Azure , OS:  WIN , "
                       "Region: centralus, Platform: azure, OS: mac, . Validating it..."));
  EXPECT_TRUE(log_.Has(lumber::Level::kDebug, "Region config validated successfully"));
}

TEST_F(RegionTest, BareListIsAcceptedAndDisabledStorageIsEmptied) {
  Config rc = Decode("[{region: eastus, os: linux}]");
  // Disabled storage is reset to an empty StorageConfig even when its fields were set.
  rc.Storage = StorageConfig{"eastus", false, "n", "aws"};
  ASSERT_FALSE(Check(rc));
  EXPECT_EQ(rc.VM[0].QueueName, "q-linux");
  EXPECT_EQ(rc.VM[0].Platform, "azure");
  EXPECT_EQ(rc.Storage, StorageConfig{});
}

TEST_F(RegionTest, NothingToCheckMakesNoRequest) {
  // With no VMs and no enabled storage, nothing is fetched. The platform still defaults to
  // "azure", and disabled storage keeps its region.
  Config empty;
  ASSERT_FALSE(Check(empty));
  EXPECT_EQ(empty.Storage.Platform, "azure");
  Config disabled = Decode("{storage: {enabled: false, region: eastus}}");
  ASSERT_FALSE(Check(disabled));
  EXPECT_EQ(disabled.Storage, (StorageConfig{"eastus", false, "", "azure"}));
  EXPECT_EQ(Requests(), 0u);
}

TEST_F(RegionTest, StorageOnUnlistedPlatformKeepsItsName) {
  // The reply lists only aws, so the eastus storage finds no entry and its given name stays.
  svc_.Set("GET", path_, Reply(200, R"({"data":{"aws":{}}})"));
  Config rc = Decode("{storage: {enabled: true, region: eastus, name: keep}}");
  ASSERT_FALSE(Check(rc));
  EXPECT_EQ(rc.Storage.Name, "keep");
}

TEST_F(RegionTest, LastingServerErrorComesBackAsTheClientsFailure) {
  // The server answers 500 on every try. Five requests are made, and the error returned is the
  // client's own, not wrapped in the region message.
  svc_.Set("GET", path_, Reply(500).Forever());
  Config rc = Decode("[{region: eastus, os: linux}]");
  auto err = Check(rc);
  ASSERT_TRUE(err);
  EXPECT_EQ(Requests(), 5u);
  EXPECT_EQ(err.Text().find("failed to fetch region queue"), std::string::npos);
}

}  // namespace
}  // namespace cindral::regionmanager
