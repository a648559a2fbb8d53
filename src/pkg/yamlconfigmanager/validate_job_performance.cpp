/*
 * Checks a job record's performance block and rewrites the record so the test can run.
 * ValidatePerformanceJob requires runson linux and then sends the record down one of two paths by
 * type. The Selenium path checks rate and count and writes count test names into a file in the
 * working directory. It then points TestDiscovery at a command that prints that file and sets
 * Concurrency to count. The JMeter path forces the project type, checks each plan entry in turn
 * and stores the summed users and the largest ramp-up in JobMeta.
 */
#include "pkg/yamlconfigmanager/validate_job_performance.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/core/models/job_record.h"
#include "pkg/errs/errs.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/performance/jmx.h"
#include "platform/commands.h"

namespace cindral::yamlconfigmanager {
namespace {

using yaml::Any;

// Loops because write may take fewer bytes than asked. An interrupted call is retried, and any
// other failure ends the loop with an error naming the discovery file. Empty data writes nothing
// and succeeds.
errs::error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errs::New(std::string("write ") + kPerformanceTestDiscoveryFile + ": " + std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return nullptr;
}

}  // namespace

errs::error ValidatePerformanceJob(models::BriselYamlConfig& cfg, lumber::Logger& logger) {
  if (!cfg.Performance) return nullptr;
  // The linux check runs before the type is read, so a record on another OS is refused even when
  // its type is also invalid.
  if (cfg.Runson != "linux") return errs::ErrYmlVal("Performance tests can only be run on linux");
  if (cfg.Performance->Type == "jmeter") return validateJMeterPerfConfig(cfg, logger);
  if (cfg.Performance->Type == "selenium") return validateSeleniumPerfConfig(cfg, logger);
  return errs::ErrYmlVal("Invalid performance type");
}

errs::error validateSeleniumPerfConfig(models::BriselYamlConfig& cfg, lumber::Logger& logger) {
  const auto& p = *cfg.Performance;
  // Zero counts as missing, so both values must be present and non-zero. The next check bounds
  // count only from above.
  if (!p.Rate || *p.Rate == 0 || !p.Count || *p.Count == 0) {
    return errs::ErrYmlVal("rate and count are required for performance tests");
  }
  if (*p.Count > kMaxPerformanceCount) {
    return errs::ErrYmlVal(gofmt::Sprintf("count cannot be greater than %d", kMaxPerformanceCount));
  }
  // Any failure to create the file becomes this one generic refusal. Only a write failure has its
  // cause logged on the way.
  if (createPerformanceTestDiscovery(cfg, logger)) {
    return errs::ErrYmlVal("Error creating test discovery for performance tests");
  }
  return nullptr;
}

errs::error createPerformanceTestDiscovery(models::BriselYamlConfig& cfg, lumber::Logger& logger) {
  // O_NOFOLLOW: a link planted under the fixed name must not redirect the write.
  int fd = ::open(kPerformanceTestDiscoveryFile, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    return errs::New(std::string("open ") + kPerformanceTestDiscoveryFile + ": " + std::strerror(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const auto& p = *cfg.Performance;
  // A missing count gives 0 and an empty file. With count 3 and no prefix, the file holds
  // PerformanceTest1, PerformanceTest2 and PerformanceTest3, one per line. O_TRUNC drops any lines
  // left from an earlier load.
  const std::int64_t count = p.Count.value_or(0);
  std::string prefix = p.TestNamePrefix.value_or("PerformanceTest");
  // A negative count writes nothing, like an empty loop.
  std::string lines;
  for (std::int64_t i = 1; i <= count; ++i) lines += prefix + std::to_string(i) + "\n";
  if (auto err = WriteAll(fd, lines)) {
    logger.Errorf("Error writing to test discovery file: %v", err);
    return err;
  }
  yaml::AnyMap td;
  td["mode"] = Any("static");
  td["type"] = Any("raw");
  td["command"] = Any(platform::PrintFileCommand(kPerformanceTestDiscoveryFile));
  // Replaces the whole testDiscovery map, so any discovery the job file gave is discarded.
  cfg.TestDiscovery = std::move(td);
  logger.Infof("Concurrency %d is getting overwritten by %d", cfg.Concurrency, count);
  cfg.Concurrency = count;
  return nullptr;
}

errs::error validateJMeterPerfConfig(models::BriselYamlConfig& cfg, lumber::Logger& logger) {
  auto& p = *cfg.Performance;
  if (p.JMeterConfigs.empty()) return errs::ErrYmlVal("jmeter configuraration not provided");
  // The type is set before the project check, so the record keeps jmeter even when that check
  // refuses.
  cfg.Project.Type = "jmeter";
  if (cfg.Project.Name.empty() && cfg.Project.ID.empty()) {
    return errs::ErrYmlVal("project configuration not provided");
  }
  std::int64_t users = 0;
  std::int64_t rampTime = 0;
  for (auto& entry : p.JMeterConfigs) {
    auto r = validateEachJMeterConfig(entry, logger);
    if (!r) return r.error();
    users += r->users;
    // An entry's own RampUp wins over the plan's. Example: an entry with 10 users and ramp-up 30,
    // plus an entry with 5 users and a plan ramp-up of 60, give users 15 and ramp_time 60. The
    // first refused entry ends the loop.
    std::int64_t ramp = entry.RampUp ? *entry.RampUp : r->rampUp;
    rampTime = std::max(rampTime, ramp);
  }
  yaml::AnyMap meta;
  meta["users"] = Any(users);
  meta["ramp_time"] = Any(rampTime);
  cfg.JobMeta = std::move(meta);
  return nullptr;
}

errs::Result<JMeterEntryResult> validateEachJMeterConfig(models::JMeterConfig& entry, lumber::Logger& logger) {
  if (entry.Duration && entry.Iterations) {
    return errs::Fail(errs::ErrYmlVal(
        gofmt::Sprintf("Only one of duration or iterations should be supplied. Provided duration: %d and iterations: %d",
                       *entry.Duration, *entry.Iterations)));
  }
  if (entry.JMXFilepath && entry.URL) {
    return errs::Fail(errs::ErrYmlVal("Jmeter configuration parameter URL shouldn't be supplied along with jmx file"));
  }
  if (!entry.JMXFilepath && !entry.URL) {
    return errs::Fail(
        errs::ErrYmlVal("Jmeter configuration parameters should at least be supplied a jmx file or URL"));
  }
  auto plan = performance::ExtractCfgFromJMX(entry.JMXFilepath, logger);
  if (!plan) return errs::Fail(plan.error());
  // Users come from the entry, or else from the plan when the reader yields one. The chosen value
  // is written back into the record's entry and must be positive.
  if (!entry.Users && *plan) entry.Users = (*plan)->Users;
  if (!entry.Users || *entry.Users <= 0) {
    return errs::Fail(errs::ErrYmlVal("Users not provided for running jmeter job"));
  }
  JMeterEntryResult out;
  out.users = *entry.Users;
  if (!entry.RampUp && *plan) out.rampUp = (*plan)->RampUp.value_or(0);
  return out;
}

}  // namespace cindral::yamlconfigmanager
