// The job road from the loaded record to job creation with fakes for every
// component: the "0.2" framework branches, client discovery outcomes, the
// discovery-tool refresh, report links, the tunnel-name check and job creation.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>

#include "cmd/unavailable.h"
#include "config/config.h"
#include "pkg/jobmanager/jobmanager.h"
#include "fakeservice/client_seam.h"
#include "pkg/configmanager/configmanager.h"
#include "pkg/core/pipeline/pipeline.h"
#include "pkg/featureflags/featureflags.h"
#include "support/temp_dir.h"

namespace cindral::core {
namespace {

using models::BriselYamlConfig;

struct Loader : BriselYamlConfigManager {
  BriselYamlConfig record;
  std::string path;
  errs::Result<std::string> GetYamlContent(const Context&, const BriselYamlConfig&) override { return ""; }
  const std::string& GetYamlFilePath() const override { return path; }
  errs::Result<LoadResult> Load(const Context&, const configmanager::OrgPreferences&) override {
    return LoadResult{record, std::nullopt};
  }
};

struct Validator : FileValidator {
  errs::Result<BriselYamlConfig*> ValidateAndFix(const Context&, BriselYamlConfig& cfg,
                                                 const models::YamlPreProcessPayload&) override {
    return &cfg;
  }
  bool CheckConcurrencyOverride(const Context&, const BriselYamlConfig&, int) override { return true; }
};

struct Projects : ProjectManager {
  errs::Result<models::ProjectReponse> CreateProject(const Context&, const models::ProjectDetails&) override {
    return std::unexpected(errs::New("unexpected"));
  }
  errs::Result<models::Project> GetDefaultProject(const Context&) override {
    return std::unexpected(errs::New("unexpected"));
  }
  // Every project exists.
  errs::Result<models::ProjectReponse> GetProject(const Context&, const std::string& id, const std::string& name,
                                                  const models::ProjectType& type, int& status) override {
    status = 200;
    models::ProjectReponse r;
    r.Data = {id.empty() ? "P-" + name : id, name.empty() ? "Known" : name, type.empty() ? "custom" : type};
    return r;
  }
  errs::Result<models::ProjectReponse> LinkProjectToCentralizedProject(const Context&, const std::string&,
                                                                       const std::string&) override {
    return std::unexpected(errs::New("unexpected"));
  }
};

struct Vantler : VantlerManager {
  std::atomic<int> updates{0};
  errs::Err DownloadVantler(const global::PlatformTable&, const Context&) override { return {}; }
  errs::Result<Version> FetchVantlerLatestVersion(const Context&) override {
    return std::unexpected(errs::New("unexpected"));
  }
  errs::Result<std::string> VantlerCommandBuilder(const Context&, const BriselYamlConfig&) override { return ""; }
  errs::error UpdateVantler(const Context&) override {
    ++updates;
    return nullptr;
  }
};

struct Builder : FrameworkBuilder {
  bool requiresAPI = false;
  int validates = 0, setups = 0, commands = 0;
  errs::error DownloadAssets(const Context&, const std::map<std::string, std::string>&) override { return nullptr; }
  errs::Result<execute::CmdWithArgs> GetDiscoveryCommandAndArgs(const Context&) override {
    ++commands;
    return execute::CmdWithArgs{"discover", {"--all"}};
  }
  std::string GetExecutionCommand(const std::string& c, bool) override { return c; }
  bool RequiresAPIServer() override { return requiresAPI; }
  errs::error Setup(const Context&, const std::string&) override {
    ++setups;
    return nullptr;
  }
  errs::error Validate(const Context&) override {
    ++validates;
    return nullptr;
  }
};

struct Frameworks : Framework {
  std::shared_ptr<Builder> builder = std::make_shared<Builder>();
  int asked = 0;
  errs::Result<std::shared_ptr<FrameworkBuilder>> GetFrameworkBuilder(BriselYamlConfig&, terminal::TerminalHelper*,
                                                                     const std::string&) override {
    ++asked;
    return builder;
  }
};

struct Server : APIServer {
  std::atomic<int> started{0};
  errs::error fail;  // returned at once when set
  errs::error CheckFreeAPIPort() override { return nullptr; }
  errs::error StartAPIServer(const Context& ctx, std::shared_ptr<DiscoveryChannel>, BriselYamlConfig&) override {
    ++started;
    if (fail) return fail;
    ctx.Wait();
    return nullptr;
  }
};

struct Discoverer : TestDiscover {
  DiscoveryOutcome outcome;
  std::vector<std::string> staticTests{"s1", "s2"};
  int calls = 0;
  execute::CmdWithArgs command;
  errs::Result<std::vector<std::string>> Discover(const Context&, BriselYamlConfig&) override { return staticTests; }
  DiscoveryOutcome DiscoverWithFramework(const Context&, BriselYamlConfig&, const execute::CmdWithArgs& c,
                                         std::shared_ptr<DiscoveryChannel>) override {
    ++calls;
    command = c;
    return outcome;
  }
  errs::error Upload(const Context&, const std::string&, Storage&) override { return nullptr; }
};

struct Tunnels : TunnelManager {
  std::vector<std::string> checked;
  errs::error DownloadBinary(const Context&) override { return nullptr; }
  errs::error StartTunnelInstances(const Context&, int, const std::string&, const std::vector<std::string>&,
                                   std::shared_ptr<ReadyChannel>) override {
    return nullptr;
  }
  void StopTunnelInstances(WaitGroup&) override {}
  errs::error ValidateTunnelNames(const std::vector<std::string>& names, BriselYamlConfig&) override {
    checked = names;
    return nullptr;
  }
};

struct Reception : ReceptionManager {
  int status = 200;
  receptionmanager::ReceptionResponse response;
  errs::Result<receptionmanager::ReceptionResponse> GetJobUploadLink(const Context&, BriselYamlConfig&,
                                                                    int& s) override {
    s = status;
    if (status != 200) return std::unexpected(errs::New("non-20x status code " + std::to_string(status)));
    return response;
  }
  errs::error UploadAnalyzerResults(const Context&, const std::string&, const std::string&,
                                    const std::string&) override {
    return nullptr;
  }
  errs::error UploadJobPayloadAndYaml(const Context&, const receptionmanager::ReceptionResponse&, const std::string&,
                                      BriselYamlConfig&) override {
    return nullptr;
  }
  errs::error UploadRawYamlFile(const Context&, const std::string&, const std::string&, const std::string&,
                                const std::string&, BriselYamlConfig&) override {
    return nullptr;
  }
  errs::error UploadYaml(const Context&, const std::string&, const std::string&, const std::string&,
                         BriselYamlConfig&) override {
    return nullptr;
  }
};

constexpr const char* kEnd = "submitting a job is not available";

// A pipeline whose every component is a fake, set up to reach job creation.
// The job tracker with an abort that the service refuses.
struct Jobs : JobManager {
  explicit Jobs(config::Config* cfg) : base(jobmanager::NewSSEJobManager(cfg, nullptr, nullptr)) {}
  errs::error AbortJob(const Context&, const std::string&) override { return errs::New("abort refused"); }
  errs::Result<jobmanager::model::TaskInfo> GetFailedTasks(const jobmanager::model::Job& j) override {
    return base->GetFailedTasks(j);
  }
  jobmanager::model::Job GetJob() override { return base->GetJob(); }
  errs::Result<jobmanager::model::TaskInfo> GetOrvikErrorTasks(const jobmanager::model::Job& j) override {
    return base->GetOrvikErrorTasks(j);
  }
  std::string GetOrgID() override { return base->GetOrgID(); }
  errs::Result<jobmanager::model::TaskInfo> GetTasksInStatus(const jobmanager::model::Job& j, const std::string& t,
                                                             const std::string& s) override {
    return base->GetTasksInStatus(j, t, s);
  }
  std::vector<std::string> GetTestIds(const std::vector<jobmanager::model::Task>& t) override {
    return base->GetTestIds(t);
  }
  void PrintAccessibilityAndBuildLink(std::int64_t) override {}
  void PrintJobLink(const std::string&, const std::string&) override {}
  errs::Result<jobmanager::model::Job> Track(const Context&, const std::string&, std::shared_ptr<SummaryChannel>,
                                             BriselYamlConfig&) override {
    return jobmanager::model::Job{};
  }
  std::shared_ptr<JobManager> base;
};

struct Road {
  Road() {
    cfg_.TargetDirectory = dir_.path().string();
    cfg_.User = "u";
    cfg_.Key = "k";
    cfg_.Env = "prod";
    loader_->record.Version = "0.2";
    loader_->record.Framework.Name = "selenium";
    discoverer_->outcome.Tests = {"t1", "t2", "t3"};
    reception_->response.JobID = "J1";
  }
  errs::error Run() {
    auto [ctx, cancel] = WithCancel(Background());
    p_ = NewPipeline(ctx, cancel, &cfg_, &log_);
    p_->BriselYamlConfigManager = loader_;
    p_->ConfigManager = &configs_;
    p_->FileValidator = std::make_shared<Validator>();
    p_->ProjectManager = std::make_shared<Projects>();
    p_->VantlerManager = vantler_;
    p_->Framework = frameworks_;
    p_->APIServer = server_;
    p_->TestDiscover = discoverer_;
    p_->TunnelManager = tunnels_;
    p_->ReceptionManager = reception_;
    p_->JobManager = std::make_shared<Jobs>(&cfg_);
    if (p_setup) p_setup(*p_);
    return p_->Start(nullptr, nullptr, nullptr);
  }
  const BriselYamlConfig& Record() { return *p_->BriselConfig; }

  testsupport::TempDir dir_{"cindral-road"};
  config::Config cfg_;
  fakeservice::CaptureLogger log_;
  configmanager::ConfigManager configs_{&cfg_, &log_};
  std::shared_ptr<Loader> loader_ = std::make_shared<Loader>();
  std::shared_ptr<Vantler> vantler_ = std::make_shared<Vantler>();
  std::shared_ptr<Frameworks> frameworks_ = std::make_shared<Frameworks>();
  std::shared_ptr<Server> server_ = std::make_shared<Server>();
  std::shared_ptr<Discoverer> discoverer_ = std::make_shared<Discoverer>();
  std::shared_ptr<Tunnels> tunnels_ = std::make_shared<Tunnels>();
  std::shared_ptr<Reception> reception_ = std::make_shared<Reception>();
  std::unique_ptr<Pipeline> p_;
  std::function<void(Pipeline&)> p_setup;  // last changes before Start
};

TEST(RoadTest, VersionTwoBranches) {
  struct Case {
    std::string name;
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
         EXPECT_TRUE(t.log_.Has(lumber::Level::kError, "could not find tosca arguments in yaml."));
         EXPECT_EQ(t.frameworks_->asked, 0);
       }},
      {"ToscaBringsItsOwnTests",
       [](Road& t) {
         auto& fw = t.loader_->record.Framework;
         fw.Name = "TtaForSap";
         fw.ToscaArgs.emplace();
         fw.WorkingDirectory = "w";
         t.p_setup = [](Pipeline& p) {
           p.NewToscaBuilder = [](const models::Framework&, lumber::Logger*, BriselYamlConfig& cfg,
                                  const std::string&) {
             struct Fake : ToscaBuilder {
               BriselYamlConfig* cfg;
               errs::error Setup(const Context&, const std::string&) override {
                 cfg->TestDiscoveryResult = {"list-a", "list-b"};
                 return nullptr;
               }
             };
             auto b = std::make_shared<Fake>();
             b->cfg = &cfg;
             return b;
           };
         };
       },
       "", [](Road& t) {
         EXPECT_EQ(t.Record().Framework.Name, "ttaforsap");
         EXPECT_EQ(t.Record().TestDiscoveryResult2D, (std::vector<models::StringList>{{"list-a"}, {"list-b"}}));
         EXPECT_EQ(t.Record().Framework.WorkingDirectory, "");
         EXPECT_EQ(t.frameworks_->builder->setups, 0);
         EXPECT_EQ(t.discoverer_->calls, 0);
       }},
      {"CitsUsesNoBuilder",
       [](Road& t) {
         t.loader_->record.Framework.Name = "CITS";
         t.loader_->record.Framework.WorkingDirectory = "suite";
       },
       "", [](Road& t) {
         EXPECT_EQ(t.frameworks_->asked, 0);
         EXPECT_EQ(t.discoverer_->command.Cmd, "suite");
       }},
      {"MatrixModeSkipsDiscoveryAndTheAPITask",
       [](Road& t) {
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
         t.server_->fail = errs::New("port taken");
       },
       "", [](Road& t) {
         EXPECT_TRUE(t.log_.Has(lumber::Level::kError, "Error while starting api server"));
         EXPECT_TRUE(t.log_.Has(lumber::Level::kDebug, "Aborting job!"));
         EXPECT_TRUE(t.log_.Has(lumber::Level::kDebug, "error in aborting job: abort refused"));
         EXPECT_TRUE(t.p_->Ctx.Done());
       }},
      {"DiscoveryErrorWithTestsGoesOn",
       [](Road& t) { t.discoverer_->outcome.Err = errs::New("runner complained"); }, "",
       [](Road& t) {
         EXPECT_EQ(t.Record().TestDiscoveryResult2D.size(), 3u);
         EXPECT_EQ(t.Record().Concurrency, 3);
         EXPECT_TRUE(t.log_.Has(lumber::Level::kInfo, "Total tests discovered: 3"));
         EXPECT_EQ(t.discoverer_->command.Cmd, "discover");
       }},
      {"EmptyWithDependentScenariosGoesOn",
       [](Road& t) {
         t.discoverer_->outcome.Tests.clear();
         t.loader_->record.TestDiscovery["dependentScenariosJsonPaths"] = yaml::Any::Array{yaml::Any("a.json")};
       },
       "", [](Road& t) { EXPECT_TRUE(t.Record().TestDiscoveryResult.empty()); }},
      {"EmptyIsNoTestsDiscovered", [](Road& t) { t.discoverer_->outcome.Tests.clear(); }, "No tests discovered.",
       [](Road& t) { EXPECT_TRUE(t.log_.Has(lumber::Level::kWarn, "No tests discovered, Quitting!!")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Road t;
    c.arrange(t);
    auto err = t.Run();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.error.empty() ? kEnd : c.error), std::string::npos) << err.Text();
    if (c.error.empty()) {
      EXPECT_EQ(t.p_->Job->Get(), "J1");
    }
    c.check(t);
  }
}

TEST(RoadTest, DiscoveryToolIsRefreshedAndAddressedByPath) {
  for (bool docker : {false, true}) {
    SCOPED_TRACE(docker);
    Road t;
    // A blank in the target directory must not split the command.
    t.cfg_.TargetDirectory = (t.dir_.path() / "my project").string();
    std::filesystem::create_directories(t.cfg_.TargetDirectory);
    if (docker) setenv("CLI_DOCKER_MODE", "true", 1);
    else unsetenv("CLI_DOCKER_MODE");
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
    EXPECT_TRUE(command->starts_with("'" + t.cfg_.TargetDirectory + "/")) << *command;
    EXPECT_NE(command->find("vantler"), std::string::npos) << *command;
    EXPECT_EQ(t.Record().TestDiscoveryResult2D.size(), 2u);
  }
}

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
  t.reception_->status = 401;
  t.loader_->record.Version = "0.1";
  t.loader_->record.Project.ID = "P1";
  featureflags::EnabledFeatures()["is_matrix_enabled"] = true;
  auto err = t.Run();
  featureflags::EnabledFeatures().erase("is_matrix_enabled");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "error while getting job upload link: non-20x status code 401. You do not have access to trigger job in "
            "this Project, please connect with your Admin or Onboarding Team");
  EXPECT_FALSE(t.log_.Has(lumber::Level::kError, "Unable to get job upload link."));
  EXPECT_EQ(t.p_->Job->Get(), "");

  // Without the flag the reception error is logged and returned as it came.
  auto plain = t.Run();
  EXPECT_EQ(plain.Text(), "non-20x status code 401");
  EXPECT_TRUE(t.log_.Has(lumber::Level::kError, "non-20x status code 401 - Unable to get job upload link."));
}

// A failed command does not stop the list; a cancelled run does.
TEST(RunCommandsTest, FailuresGoOnCancellationStops) {
  config::Config cfg;
  cfg.Verbose = true;
  fakeservice::CaptureLogger log;
  auto [ctx, cancel] = WithCancel(Background());
  auto p = NewPipeline(ctx, cancel, &cfg, &log);
  p->runCommands({"echo out; echo err >&2; exit 2", "true"});
  EXPECT_TRUE(log.Has(lumber::Level::kInfo, ":::: Command: echo out; echo err >&2; exit 2 starting :::::"));
  EXPECT_TRUE(log.Has(lumber::Level::kInfo, "Command Output:\nout"));
  EXPECT_TRUE(log.Has(lumber::Level::kInfo, "Command Error:\nerr"));
  EXPECT_TRUE(log.Has(lumber::Level::kInfo, ":::: Command: echo out; echo err >&2; exit 2 Failed :::::"));
  EXPECT_TRUE(log.Has(lumber::Level::kInfo, ":::: Command: true Successful :::::"));

  cancel();
  p->runCommands({"true", "echo never"});
  EXPECT_TRUE(log.Has(lumber::Level::kInfo, ":::: Command: true Canceled :::::"));
  EXPECT_FALSE(log.Has(lumber::Level::kInfo, ":::: Command: echo never starting :::::"));
}

}  // namespace
}  // namespace cindral::core
