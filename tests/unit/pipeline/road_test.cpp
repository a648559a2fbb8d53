// The job road from the loaded record to job creation with fakes for every
// component: the "0.2" framework branches, client discovery outcomes, the
// discovery-tool refresh, report links, the tunnel-name check and job creation.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "pkg/configmanager/configmanager.h"
#include "pkg/core/pipeline/pipeline.h"
#include "pkg/featureflags/featureflags.h"
#include "support/temp_dir.h"
#include "unit/pipeline/road_fakes.h"

namespace cindral::core {
namespace {

using models::BriselYamlConfig;

using roadfakes::Road;
// The refused dispatch at the end of the fakes' road carries this text, so a road that got through
// job creation still returns an error, and the cases find this text in it.
constexpr const char* kEnd = roadfakes::kDispatchEnd;
// This is a marker for cases whose failure point depends on when a background task runs; the loop
// then accepts either the task's own error text or kEnd.
constexpr const char* kEither = "(either)";

// Each case arranges a fresh Road, runs it once and then checks three things: the error text,
// whether job creation set the job id, and the case's own fakes and log lines.
TEST(RoadTest, VersionTwoBranches) {
  struct Case {
    std::string name;
    // arrange runs before Road::Run and may change the loaded record, the fakes or t.p_setup;
    // check runs after Run on the same Road.
    std::function<void(Road&)> arrange;
    std::string error;  // "" means the road reached job creation
    std::function<void(Road&)> check;
  };
  const std::vector<Case> cases = {
      {"ProvarTurnsOnAutosplit", [](Road& t) { t.loader_->record.Framework.Name = "provar"; }, "",
       [](Road& t) { EXPECT_TRUE(t.Record().AutoSplit); }},
      {"ProvarWithCapitalDoesNot", [](Road& t) { t.loader_->record.Framework.Name = "Provar"; }, "",
       [](Road& t) { EXPECT_FALSE(t.Record().AutoSplit); }},
      {"ToscaWithoutArgs", [](Road& t) { t.loader_->record.Framework.Name = "TOSCA"; },
       "Framework.ToscaArgs is null", [](Road& t) {
         // A TOSCA name without ToscaArgs stops the road before any framework builder is
         // requested, so asked stays 0.
         EXPECT_TRUE(t.log_.Has(lumber::Level::kError, "could not find tosca arguments in yaml."));
         EXPECT_EQ(t.frameworks_->asked, 0);
       }},
      {"ToscaBringsItsOwnTests",
       [](Road& t) {
         // fw refers into the loader's record, so the edits below are what Run loads.
         auto& fw = t.loader_->record.Framework;
         fw.Name = "TtaForSap";
         fw.ToscaArgs.emplace();
         fw.WorkingDirectory = "w";
         // p_setup changes the Pipeline before the road starts. Here it swaps NewToscaBuilder for
         // a factory whose builder writes discovery results into the config it was handed.
         t.p_setup = [](Pipeline& p) {
           p.NewToscaBuilder = [](const models::Framework&, lumber::Logger*, BriselYamlConfig& cfg,
                                  const std::string&) {
             // Setup writes two entries into the config. The check then expects them as two
             // one-element rows in TestDiscoveryResult2D: {"list-a"} and {"list-b"}.
             struct Fake : ToscaBuilder {
               BriselYamlConfig* cfg;
               errs::error Setup(const Context&, const std::string&) override {
                 cfg->TestDiscoveryResult = {"list-a", "list-b"};
                 return nullptr;
               }
             };
             auto b = std::make_shared<Fake>();
             // The fake keeps a pointer to the very config the factory received, so Setup writes
             // into the record the road later reads.
             b->cfg = &cfg;
             return b;
           };
         };
       },
       "", [](Road& t) {
         // "TtaForSap" comes back lowercased as "ttaforsap" and the working directory is cleared.
         // Neither the regular builder's Setup nor the client discoverer runs, because the Tosca
         // builder supplied the tests.
         EXPECT_EQ(t.Record().Framework.Name, "ttaforsap");
         EXPECT_EQ(t.Record().TestDiscoveryResult2D, (std::vector<models::StringList>{{"list-a"}, {"list-b"}}));
         EXPECT_EQ(t.Record().Framework.WorkingDirectory, "");
         EXPECT_EQ(t.frameworks_->builder->setups, 0);
         EXPECT_EQ(t.discoverer_->calls, 0);
       }},
      {"CitsUsesNoBuilder",
       [](Road& t) {
         // For CITS no builder is asked for, and the working directory "suite" becomes the
         // discoverer's command text.
         t.loader_->record.Framework.Name = "CITS";
         t.loader_->record.Framework.WorkingDirectory = "suite";
       },
       "", [](Road& t) {
         EXPECT_EQ(t.frameworks_->asked, 0);
         EXPECT_EQ(t.discoverer_->command.Cmd, "suite");
       }},
      {"MatrixModeSkipsDiscoveryAndTheAPITask",
       [](Road& t) {
         // A non-empty Matrix puts the road in matrix mode: no builder commands and no discovery.
         // The API server is not started even though the builder says it needs it.
         t.loader_->record.Matrix = {{"os", {"linux"}}};
         t.frameworks_->builder->requiresAPI = true;
       },
       "", [](Road& t) {
         EXPECT_EQ(t.frameworks_->builder->commands, 0);
         EXPECT_EQ(t.discoverer_->calls, 0);
         EXPECT_EQ(t.server_->started.load(), 0);
       }},
      {"RemoteGlobalPreSkipsSetupNotValidateOrTheAPITask",
       [](Road& t) {
         // A remote GlobalPre skips builder Setup and discovery but still validates once. It also
         // still starts the API task; Wg waits up to 5 s for that background task before its start
         // is counted.
         t.loader_->record.GlobalPre.Location = "remote";
         t.frameworks_->builder->requiresAPI = true;
       },
       "", [](Road& t) {
         EXPECT_EQ(t.frameworks_->builder->validates, 1);
         EXPECT_EQ(t.frameworks_->builder->setups, 0);
         EXPECT_EQ(t.discoverer_->calls, 0);
         EXPECT_TRUE(t.p_->Wg.WaitFor(std::chrono::seconds(5)));
         EXPECT_EQ(t.server_->started.load(), 1);
       }},
      {"FailedAPIServerAbortsAndStops",
       [](Road& t) {
         t.frameworks_->builder->requiresAPI = true;
         // The server's start error "port taken" is what kEither allows as the returned text.
         t.server_->fail = errs::New("port taken");
       },
       // The task's failure reaches the road at the tunnel wait or not at all
       // before the refused dispatch, depending on when the task runs.
       kEither, [](Road& t) {
         // The failure is logged, the job abort is attempted and refused by the fakes, and the
         // pipeline context ends up cancelled.
         EXPECT_TRUE(t.log_.Has(lumber::Level::kError, "Error while starting api server"));
         EXPECT_TRUE(t.log_.Has(lumber::Level::kDebug, "Aborting job!"));
         EXPECT_TRUE(t.log_.Has(lumber::Level::kDebug, "error in aborting job: refused"));
         EXPECT_TRUE(t.p_->Ctx.Done());
       }},
      {"DiscoveryErrorWithTestsGoesOn",
       [](Road& t) { t.discoverer_->outcome.Err = errs::New("runner complained"); }, "",
       [](Road& t) {
         // A discoverer error does not stop the road when tests came back. With three tests in the
         // fake outcome, the concurrency becomes 3 and the count is logged.
         EXPECT_EQ(t.Record().TestDiscoveryResult2D.size(), 3u);
         EXPECT_EQ(t.Record().Concurrency, 3);
         EXPECT_TRUE(t.log_.Has(lumber::Level::kInfo, "Total tests discovered: 3"));
         EXPECT_EQ(t.discoverer_->command.Cmd, "discover");
       }},
      {"EmptyWithDependentScenariosGoesOn",
       [](Road& t) {
         // With no tests, listing dependent-scenario JSON paths lets the road continue with an
         // empty result.
         t.discoverer_->outcome.Tests.clear();
         t.loader_->record.TestDiscovery["dependentScenariosJsonPaths"] = yaml::Any::Array{yaml::Any("a.json")};
       },
       "", [](Road& t) { EXPECT_TRUE(t.Record().TestDiscoveryResult.empty()); }},
      {"EmptyIsNoTestsDiscovered", [](Road& t) { t.discoverer_->outcome.Tests.clear(); }, "No tests discovered.",
       [](Road& t) { EXPECT_TRUE(t.log_.Has(lumber::Level::kWarn, "No tests discovered, Quitting!!")); }},
  };
  // Each case gets a new Road, so fake counters, logs and the job id never carry over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Road t;
    c.arrange(t);
    auto err = t.Run();
    ASSERT_TRUE(err);
    if (c.error == kEither) {
      EXPECT_TRUE(err.Text() == "port taken" || err.Text().find(kEnd) != std::string::npos) << err.Text();
    } else {
      // An empty expected error means the road must have reached the dispatch, so kEnd is searched
      // for instead.
      EXPECT_NE(err.Text().find(c.error.empty() ? kEnd : c.error), std::string::npos) << err.Text();
    }
    if (c.error.empty() || c.error == kEither) {
      // "J1" is only present once job creation ran, so this is skipped for cases that fail
      // earlier.
      EXPECT_EQ(t.p_->Job->Get(), "J1");
    }
    c.check(t);
  }
}

// For both docker modes, the static discovery command "vantler --tag x" gets its tool word
// replaced by a single-quoted path under the target directory. The tool is refreshed once outside
// docker mode and never inside it.
TEST(RoadTest, DiscoveryToolIsRefreshedAndAddressedByPath) {
  for (bool docker : {false, true}) {
    SCOPED_TRACE(docker);
    Road t;
    // A blank in the target directory must not split the command.
    t.cfg_.TargetDirectory = (t.dir_.path() / "my project").string();
    std::filesystem::create_directories(t.cfg_.TargetDirectory);
    // The variable is removed right after Run so the next iteration and later tests start without
    // it.
    if (docker) setenv("CLI_DOCKER_MODE", "true", 1);
    else unsetenv("CLI_DOCKER_MODE");
    // Version "0.1" with AutoSplit and mode "static" makes the road read the discovery command
    // from the record.
    t.loader_->record.Version = "0.1";
    t.loader_->record.AutoSplit = true;
    t.loader_->record.TestDiscovery["mode"] = "static";
    t.loader_->record.TestDiscovery["command"] = "vantler --tag x";
    t.Run();
    unsetenv("CLI_DOCKER_MODE");
    EXPECT_EQ(t.vantler_->updates.load(), docker ? 0 : 1);
    const std::string* command = t.Record().TestDiscovery.at("command").AsString();
    ASSERT_TRUE(command);
    EXPECT_TRUE(command->ends_with(" --tag x")) << *command;
    // The quote right before the target directory keeps "my project" as one word of the command.
    EXPECT_TRUE(command->starts_with("'" + t.cfg_.TargetDirectory + "/")) << *command;
    EXPECT_NE(command->find("vantler"), std::string::npos) << *command;
    // The refreshed tool's static discovery must still produce two rows through the fakes.
    EXPECT_EQ(t.Record().TestDiscoveryResult2D.size(), 2u);
  }
}

// Only entries 0 and 2 have config paths, and reception answers with one link. That link is
// expected on entry 0, while entry 2 stays empty. Of the two tunnel names, only "first" is
// checked.
TEST(RoadTest, ReportLinksTunnelNamesAndJobCreation) {
  Road t;
  auto& rec = t.loader_->record;
  rec.PartialReports.resize(3);
  rec.PartialReports[0].ConfigPath = "a.json";
  rec.PartialReports[2].ConfigPath = "c.json";
  rec.TunnelNames = {"first", "second"};
  t.reception_->response.ReportConfig = {"https://link/1"};
  auto err = t.Run();
  EXPECT_NE(err.Text().find(kEnd), std::string::npos) << err.Text();
  EXPECT_EQ(t.Record().PartialReports[0].ConfigPathURL, "https://link/1");
  EXPECT_EQ(t.Record().PartialReports[2].ConfigPathURL, "");
  EXPECT_EQ(t.tunnels_->checked, std::vector<std::string>{"first"});
  EXPECT_EQ(t.p_->Job->Get(), "J1");
}

TEST(RoadTest, RefusedJobCreationUnderMatrixGivesTheAccessText) {
  Road t;
  // A 401 from reception makes job creation fail.
  t.reception_->status = 401;
  t.loader_->record.Version = "0.1";
  t.loader_->record.Project.ID = "P1";
  // The feature flag is process-wide, so it is erased right after Run. The second Run on the same
  // Road therefore runs without it.
  featureflags::EnabledFeatures()["is_matrix_enabled"] = true;
  auto err = t.Run();
  featureflags::EnabledFeatures().erase("is_matrix_enabled");
  ASSERT_TRUE(err);
  // Under the flag the error becomes the access text, the generic "Unable to get job upload link."
  // error is not logged, and no job id is set.
  EXPECT_EQ(err.Text(),
            "error while getting job upload link: non-20x status code 401. You do not have access to trigger job in "
            "this Project, please connect with your Admin or Onboarding Team");
  EXPECT_FALSE(t.log_.Has(lumber::Level::kError, "Unable to get job upload link."));
  EXPECT_EQ(t.p_->Job->Get(), "");

  // Without the flag the reception error is logged and returned as it came.
  auto plain = t.Run();
  // Without the flag the status error is returned bare and logged with the suffix.
  EXPECT_EQ(plain.Text(), "non-20x status code 401");
  EXPECT_TRUE(t.log_.Has(lumber::Level::kError, "non-20x status code 401 - Unable to get job upload link."));
}

// A failed command does not stop the list; a cancelled run does.
TEST(RunCommandsTest, FailuresGoOnCancellationStops) {
  config::Config cfg;
  // Verbose is set so the commands' output and error streams are logged.
  cfg.Verbose = true;
  fakeservice::CaptureLogger log;
  auto [ctx, cancel] = WithCancel(Background());
  auto p = NewPipeline(ctx, cancel, &cfg, &log);
  // The first command writes to both streams and exits 2. The log shows its output, its error and
  // "Failed", and the next command still runs and is "Successful".
  p->runCommands({"echo out; echo err >&2; exit 2", "true"});
  EXPECT_TRUE(log.Has(lumber::Level::kInfo, ":::: Command: echo out; echo err >&2; exit 2 starting :::::"));
  EXPECT_TRUE(log.Has(lumber::Level::kInfo, "Command Output:\nout"));
  EXPECT_TRUE(log.Has(lumber::Level::kInfo, "Command Error:\nerr"));
  EXPECT_TRUE(log.Has(lumber::Level::kInfo, ":::: Command: echo out; echo err >&2; exit 2 Failed :::::"));
  EXPECT_TRUE(log.Has(lumber::Level::kInfo, ":::: Command: true Successful :::::"));

  // After the cancel, the first command is logged as "Canceled" and the second is never started.
  cancel();
  p->runCommands({"true", "echo never"});
  EXPECT_TRUE(log.Has(lumber::Level::kInfo, ":::: Command: true Canceled :::::"));
  EXPECT_FALSE(log.Has(lumber::Level::kInfo, ":::: Command: echo never starting :::::"));
}

}  // namespace
}  // namespace cindral::core
