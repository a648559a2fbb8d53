// The execution plan printed before a job starts.
#include <algorithm>

#include "pkg/core/models/job_record.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/terminal/terminal.h"

namespace cindral::models {

namespace {

// The indent unit; each nesting level adds one more copy.
constexpr const char* I = "    ";

// Holds references only, so it must not outlive the config, logger or terminal helper. The config
// is non-const because the artefacts section appends to it.
class Plan {
 public:
  Plan(BriselYamlConfig& cfg, lumber::Logger& logger, const terminal::TerminalHelper& th)
      : c_(cfg), log_(logger), th_(th) {}

  // Sections print in this fixed order; each prints nothing when its value is unset, except
  // Report, which always prints.
  void Print() {
    log_.Infof("\n%s", th_.Heading("Execution Plan"));
    Mode();
    Platform();
    Parallelism();
    RunsOn();
    Concurrency();
    MaxFailFast();
    Framework();
    Report();
    UploadArtifacts();
    Cache();
    DataJSON();
    JobPriority();
    log_.Infof("");
  }

 private:
  // Values come from the job file: their control characters are shown, not sent.
  std::string V(const std::string& s) const { return th_.Colored(gofmt::EscapeControl(s), 36); }

  void Mode() {
    std::string mode;
    // Having both a matrix and autosplit shows "hybrid"; neither prints no mode line.
    if (!c_.Matrix.empty() && c_.AutoSplit) mode = "hybrid";
    else if (c_.AutoSplit) mode = "autosplit";
    else if (!c_.Matrix.empty()) mode = "matrix";
    if (!mode.empty()) log_.Infof("Mode:%s%s", I, V(mode));
  }

  void Platform() {
    const auto& sp = c_.SourcePayload;
    if (sp.Platform.empty()) return;
    log_.Infof("Source Payload Platform:%s%s", I, V(sp.Platform));
    if (!sp.GitProvider.empty()) log_.Infof("Source Payload Git Provider:%s%s", I, V(sp.GitProvider));
    log_.Infof("Source Payload URL:%s%s", I, V(sp.Link));
    if (!sp.Ref.empty()) log_.Infof("Source Payload Ref:%s%s", I, V(sp.Ref));
    // An absent VerifySSL is shown as true, in green (92); false is shown in red (91).
    bool verify = sp.VerifySSL.value_or(true);
    log_.Infof("Source Payload Verify SSL certificate:%s%s", I,
               verify ? th_.Colored("true", 92) : th_.Colored("false", 91));
  }

  void Parallelism() {
    if (c_.Parallelism <= 0 && c_.MacParallelism <= 0 && c_.LinuxParallelism <= 0 && c_.WinParallelism <= 0) return;
    std::string mac = c_.MacParallelism > 0 ? gofmt::Sprintf(" Mac - %d", c_.MacParallelism) : "";
    std::string linux_ = c_.LinuxParallelism > 0 ? gofmt::Sprintf(" Linux - %d", c_.LinuxParallelism) : "";
    std::string win = c_.WinParallelism > 0 ? gofmt::Sprintf(" Windows - %d", c_.WinParallelism) : "";
    std::string def;
    if (c_.Parallelism > 0) {
      // With only Parallelism 4, the text is " 4". With Mac 2 as well, it is " Mac - 2  Default -
      // 4", with two spaces before Default.
      std::string prefix = (!mac.empty() || !linux_.empty() || !win.empty()) ? " Default - " : "";
      def = gofmt::Sprintf(" %s%d", prefix, c_.Parallelism);
    }
    log_.Infof("Parallelism:%s%s", I, th_.Colored(mac + linux_ + win + def, 36));
  }

  void RunsOn() {
    if (!c_.Runson.empty()) log_.Infof("Runson:%s%s", I, V(c_.Runson));
  }

  void Concurrency() {
    if (c_.Concurrency > 0) log_.Infof("Concurrency:%s%s", I, V(std::to_string(c_.Concurrency)));
  }

  void MaxFailFast() {
    if (!c_.FailFast.MaxFailFastTests) return;
    log_.Infof("Fail Fast:");
    log_.Infof("%sMax Number of Tests:%s%s", I, I, V(std::to_string(*c_.FailFast.MaxFailFastTests)));
  }

  void Flags(const char* heading, const StringList& flags) {
    if (flags.empty()) return;
    log_.Infof("%s%s", I, heading);
    for (const auto& f : flags) log_.Infof("%s%s%s", I, I, V(f));
  }

  void Framework() {
    const auto& fw = c_.Framework;
    if (fw.Name.empty()) return;
    log_.Infof("Framework:");
    log_.Infof("%sName:%s%s", I, I, V(fw.Name));
    if (!fw.WorkingDirectory.empty()) log_.Infof("%sWorkingDirectory:%s%s", I, I, V(fw.WorkingDirectory));
    Flags("Flags:", fw.Flags);
    Flags("Discovery Flags:", fw.DiscoveryFlags);
    if (!fw.DiscoveryMode.empty()) log_.Infof("%sDiscovery Mode:%s%s", I, I, V(fw.DiscoveryMode));
    Flags("Runner Flags:", fw.RunnerFlags);
    if (fw.AdditionalArgs) {
      log_.Infof("%sAdditional Args:", I);
      // DiscoveryLevel is printed even when empty; DiscoveryCommand is printed only when set.
      log_.Infof("%s%s%s", I, I, "discoveryLevel: " + V(fw.AdditionalArgs->DiscoveryLevel));
      if (!fw.AdditionalArgs->DiscoveryCommand.empty())
        log_.Infof("%s%s%s", I, I, "discoveryCommand: " + V(fw.AdditionalArgs->DiscoveryCommand));
    }
    // Printed even when empty, unlike the other framework lines.
    log_.Infof("%sdiscoveryType:%s%s", I, I, V(fw.DiscoveryType));
  }

  void Report() { log_.Infof("Report:%s%s", I, V(c_.Report ? "enabled" : "disabled")); }

  void UploadArtifacts() {
    // This appends to the config's own list, so the entry remains for later code and repeat calls
    // add it again.
    if (c_.CaptureCSVResult) c_.UploadArtefacts.push_back({"performanceStats", {"performanceStats"}, {}});
    if (c_.UploadArtefacts.empty()) return;
    log_.Infof("Artefacts:");
    for (const auto& a : c_.UploadArtefacts) {
      if (a.Path.size() == 1) {
        // The name is escaped but not colored; only the path uses the value color.
        log_.Infof("%s%s:%s%s", I, gofmt::EscapeControl(a.Name), I, V(a.Path.front()));
        continue;
      }
      log_.Infof("%s%s", I, gofmt::EscapeControl(a.Name));
      for (const auto& p : a.Path) log_.Infof("%s%s%s", I, I, V(p));
    }
  }

  void Cache() {
    if (c_.CacheDirectories.empty()) return;
    log_.Infof("Cache Directories:");
    for (const auto& d : c_.CacheDirectories) log_.Infof("%s%s", I, V(d));
  }

  void DataJSON() {
    if (c_.DataJSONPath.empty()) return;
    log_.Infof("Data Json:");
    for (const auto& p : c_.DataJSONPath) log_.Infof("%s%s", I, V(p));
  }

  void JobPriority() {
    for (const auto& label : c_.JobLabel) {
      std::string lower = label;
      // Labels are compared case-insensitively; the first priority label wins and the rest are
      // ignored.
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
      if (lower == "high" || lower == "medium" || lower == "low") {
        log_.Infof("Job Priority:%s%s", I, V(lower));
        return;
      }
    }
  }

  BriselYamlConfig& c_;
  lumber::Logger& log_;
  const terminal::TerminalHelper& th_;
};

}  // namespace

void BriselYamlConfig::PrettyPrint(lumber::Logger& logger, const terminal::TerminalHelper& th) {
  // The plan object lives only for this call.
  Plan(*this, logger, th).Print();
}

}  // namespace cindral::models
