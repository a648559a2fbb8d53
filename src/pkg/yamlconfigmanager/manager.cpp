/*
 * Builds the job-file manager and supplies its small helpers: lexical path cleaning and joining,
 * settings swapping, and the version "0.0" notice. The constructor wraps the given logger, or a
 * shared discarding one when none is given, in a logger that escapes control characters before
 * passing each line on. Every log call of the manager therefore goes through that escaping. The
 * manager reads its settings through cfg_, which points at the caller's record until SetCfg
 * switches it to an owned copy. The path helpers work on text alone and never touch the file
 * system.
 */
#include "pkg/yamlconfigmanager/manager.h"

#include <utility>

#include "config/config.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/path_fence.h"
#include "pkg/utils/terminal/terminal.h"
#include "pkg/yamlconfigmanager/masked_yaml.h"

namespace cindral::yamlconfigmanager {

namespace {

// Stands in when no logger is given, so every call site can log unconditionally.
class DiscardLogger : public lumber::Logger {
 public:
  void Write(lumber::Level, const std::string&, const std::source_location&) override {}
  const std::string& ErrorPrefix() const override { return prefix_; }

 private:
  std::string prefix_;
};

// A single static instance serves every manager built without a logger; it lives until program
// exit, so the reference held by the wrapping logger never dangles.
DiscardLogger& Discard() {
  static DiscardLogger logger;
  return logger;
}

}  // namespace

const std::string_view kDeprecationNotice =
    "Important: We're deprecating the 0.0 version of Cindral YAML and will no longer support it after 8th Feb "
    "2023, Wednesday. Cindral has evolved to a state where the 0.0 version can no longer support all of our "
    "features or security needs. Still we know this is a change and we are here to support you through the "
    "transition if you\u2019re using this particular version. Please reach out to us if you need any assistance.";

namespace {

// Log lines of the load quote the job file and the files it names: their
// control characters are written escaped, so that they cannot act on the
// terminal that shows the console log.
class TerminalSafeLogger : public lumber::Logger {
 public:
  explicit TerminalSafeLogger(lumber::Logger& inner) : inner_(inner) {}
  // Only the message text is escaped; the level and source location pass through unchanged.
  void Write(lumber::Level level, const std::string& message, const std::source_location& where) override {
    inner_.Write(level, gofmt::EscapeControl(message), where);
  }
  const std::string& ErrorPrefix() const override { return inner_.ErrorPrefix(); }
  void Sync() override { inner_.Sync(); }

 private:
  lumber::Logger& inner_;
};

}  // namespace

// logger_ is taken from safeLogger_, so safeLogger_ must be initialised first; the header declares
// it before logger_, which fixes that order.
YamlConfigManager::YamlConfigManager(config::Config& cfg, lumber::Logger* logger, const terminal::TerminalHelper* th,
                                     std::shared_ptr<capabilitiesmanager::CapabilitiesManager> caps,
                                     std::shared_ptr<secretsmanager::SecretsManagerI> sm)
    : cfg_(&cfg),
      safeLogger_(std::make_unique<TerminalSafeLogger>(logger != nullptr ? *logger : Discard())),
      logger_(safeLogger_.get()),
      th_(th),
      caps_(std::move(caps)),
      sm_(std::move(sm)) {
  // A failure leaves the target directory empty; the search then looks in the
  // working directory's relative names.
  if (auto dir = cfg.GetTargetDirectory()) targetDir_ = *dir;
}

YamlConfigManager::~YamlConfigManager() = default;

// Falls back to asking the current settings, which after SetCfg are the substituted copy rather
// than the record the constructor saw.
std::string YamlConfigManager::EffectiveTargetDir() const {
  if (!targetDir_.empty()) return targetDir_;
  auto dir = cfg_->GetTargetDirectory();
  return dir ? *dir : std::string();
}

errs::Result<std::string> YamlConfigManager::GetYamlContent(const core::Context&, const models::BriselYamlConfig& cfg) {
  return yamlconfigmanager::GetYamlContent(cfg);
}

// Replacing ownCfg_ frees any earlier copy, so a reference from Cfg() that pointed into that copy
// is no longer valid after this call.
void YamlConfigManager::SetCfg(config::Config cfg) {
  ownCfg_ = std::make_unique<config::Config>(std::move(cfg));
  cfg_ = ownCfg_.get();
}

void YamlConfigManager::printDeprecationNotice() {
  std::string text(kDeprecationNotice);
  if (th_ != nullptr) text = th_->Colored(text, 101);
  logger_->Infof("%s", text);
}

std::unique_ptr<YamlConfigManager> NewYamlConfigManager(
    config::Config& cfg, lumber::Logger* logger, const terminal::TerminalHelper* th,
    std::shared_ptr<capabilitiesmanager::CapabilitiesManager> caps,
    std::shared_ptr<secretsmanager::SecretsManagerI> sm) {
  return std::make_unique<YamlConfigManager>(cfg, logger, th, std::move(caps), std::move(sm));
}

// Example: "a/./b/../../.." drops ".", lets the first ".." cancel b and the second cancel a, then
// keeps the third, giving ".."; a rooted "/../x" drops the ".." and gives "/x".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // The "<=" lets the last element after the final slash be read; pos then passes the end and
  // stops the loop.
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view elem = path.substr(pos, next - pos);
    pos = next + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels only a real element, so leading ".." elements of a relative path stack up
      // instead of cancelling each other.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // A relative path that cancels out entirely, such as "a/..", gives ".".
  return out.empty() ? "." : out;
}

// Example: JoinPath("x", "/y") gives "x/y", because the doubled slash is cleaned away.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? "" : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string DirPath(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash lets "/f" give "/" rather than "."; "a/b/c" gives "a/b".
  return CleanPath(path.substr(0, slash + 1));
}

}  // namespace cindral::yamlconfigmanager
