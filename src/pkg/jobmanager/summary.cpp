/*
 * Prints the end-of-job summary through the logger and saves it as "result.json". PrettyPrint logs
 * a status banner and then the rows built by jobSummaryKV, aligned by prettyPrintKV.
 * SaveJobSummary encodes the summary with EncodeJobSummary, asks the config for the target
 * directory and passes the text to saveJobSummaryAt, which writes a temporary file beside the
 * destination and then commits it. The manager works through the logger, terminal helper and
 * config pointers it was built with.
 */
#include "pkg/jobmanager/summary.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "config/config.h"
#include "pkg/core/leftovers.h"
#include "pkg/errs/errs.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/terminal/terminal.h"
#include "platform/process.h"

namespace cindral::jobmanager {
namespace {

namespace fs = std::filesystem;

// The printed figures of one stage type: pass and failed percentages.
struct StageTexts {
  std::string pass, failed;
};

// A missing stage map, or a type absent from it, leaves a default-constructed StageStats. Failed
// text turns red (91) only above zero, and pass text green (92) only at 100 or more.
StageTexts StageFigures(const model::JobSummary& s, const std::string& type, const terminal::TerminalHelper& th) {
  model::StageStats st;
  if (s.TotalStageInfo) {
    if (auto it = s.TotalStageInfo->find(type); it != s.TotalStageInfo->end()) st = it->second;
  }
  StageTexts out;
  out.failed = gofmt::Sprintf("%.2f%%", st.StageFailedPercent);
  if (st.StageFailedPercent > 0) out.failed = th.Colored(out.failed, 91);
  out.pass = gofmt::Sprintf("%.2f%%", st.StagePassPercent);
  if (st.StagePassPercent >= 100) out.pass = th.Colored(out.pass, 92);
  return out;
}

// The copy is upper-cased, so the match ignores case; INITIATED and RUNNING count as passing, so a
// job still in progress is shown green.
bool PassingStatus(std::string status) {
  for (char& c : status) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return status == "COMPLETED" || status == "INITIATED" || status == "RUNNING" || status == "SKIPPED" ||
         status == "IGNORED" || status == "PASSED";
}

std::string Errno(int e) { return std::strerror(e); }

constexpr std::string_view kUnknownFigure = "unknown";

}  // namespace

SummaryRows jobSummaryKV(const model::JobSummary& s, const terminal::TerminalHelper& th) {
  std::int64_t total_stages = 0;
  // Sums the stages of every type in the map, including any beyond the four that get percentage
  // rows.
  if (s.TotalStageInfo)
    for (const auto& [type, st] : *s.TotalStageInfo) total_stages += st.TotalStage;
  const StageTexts discovery = StageFigures(s, "test_discovery", th);
  const StageTexts pre = StageFigures(s, "prerun", th);
  const StageTexts test = StageFigures(s, "scenario", th);
  const StageTexts post = StageFigures(s, "postrun", th);

  // A figure that is not known is shown as such, not as 0.
  auto count = [](std::optional<std::int64_t> n) { return n ? std::to_string(*n) : std::string(kUnknownFigure); };
  auto duration = [](std::optional<std::int64_t> d) {
    return d ? utils::DurationString(*d) : std::string(kUnknownFigure);
  };

  SummaryRows rows;
  // The recorded time is green for a passing status and red otherwise, or "unknown" when there is
  // none.
  const auto testTime = s.RecordedTestExecutionTime();
  rows.Append("Test Execution Time", testTime ? th.Colored(*testTime, PassingStatus(s.Status) ? 92 : 91)
                                              : std::string(kUnknownFigure));
  // A figure for which RecordTime or TaskFigure gives no value is printed as "unknown".
  rows.Append("Job Duration Time", duration(s.RecordTime(s.TotalTime)));
  rows.Append("Total Tasks", count(s.TaskFigure(s.TotalTasks)));
  rows.Append("Cumulative Time Consumed", duration(s.TaskFigure(s.BuildTimeConsumed)));
  rows.Append("Total Stages", std::to_string(total_stages));
  rows.Append("Pass discovery stage percentage", discovery.pass);
  rows.Append("Failed discovery stage percentage", discovery.failed);
  rows.Append("Pass pre stage percentage", pre.pass);
  rows.Append("Failed pre stage percentage", pre.failed);
  rows.Append("Pass test stage percentage", test.pass);
  rows.Append("Failed test stage percentage", test.failed);
  rows.Append("Pass post stage percentage", post.pass);
  rows.Append("Failed post stage percentage", post.failed);
  rows.Append("Failed Tasks", count(s.TaskFigure(s.FailedTasks)));
  return rows;
}

void prettyPrintKV(const SummaryRows& rows, lumber::Logger& logger, const terminal::TerminalHelper& th) {
  std::size_t width = 0;
  // The longest key sets the column: "Failed discovery stage percentage" has 33 characters, so
  // "Total Tasks" (11) gets 33 - 11 + 4 = 26 blanks after its colon.
  for (const auto& row : rows) width = std::max(width, row.First.size());
  for (const auto& row : rows) {
    logger.Infof("%s%s:%s%s", "    ", th.Bold(row.First), std::string(width - row.First.size() + 4, ' '),
                 row.Second);
  }
}

void JobSummaryManager::PrettyPrint(const model::JobSummary& summary) {
  logger->Infof("\n%s\n", th->JobStatus(summary.Status, true));
  prettyPrintKV(jobSummaryKV(summary, *th), *logger, *th);
  logger->Infof("");
}

errs::error JobSummaryManager::SaveJobSummary(const model::JobDetailedSummary& summary) {
  auto data = EncodeJobSummary(summary);
  if (!data) return errs::ErrJSONMar(data.error());
  auto target = cfg->GetTargetDirectory();
  if (!target) return target.error();
  // The result goes to <target>/.cindral/result.json.
  return saveJobSummaryAt(*data, (fs::path(*target) / ".cindral" / "result.json").string());
}

errs::error saveJobSummaryAt(const std::string& data, const std::string& path) {
  const fs::path dest(path);
  std::error_code ec;
  // The error_code overload does not throw, and folders that already exist are not an error.
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return errs::ErrOsCreateDir(ec.message());

  // A fresh name beside the result, so the rename stays on one disk and
  // replaces the last result only with a complete one; registered from the
  // moment it exists, so a stopped run leaves no part of it.
  static std::atomic<unsigned> counter{0};
  const std::string base = dest.filename().string();
  // A name such as "result.json.4242.0.tmp": the process identifier and the counter keep names
  // distinct across processes and across calls within one.
  auto temp = core::FileBeside::Create(path, 0666, [&] {
    return gofmt::Sprintf("%s.%d.%d.tmp", base, static_cast<int>(::getpid()), counter.fetch_add(1));
  });
  if (!temp) return errs::ErrOsOpen(temp.error().Text());

  // The first error wins: a failed write skips fsync, Close runs in every case, and its error is
  // kept only when nothing failed before it.
  int write_errno = 0;
  if (!platform::WriteAll(temp->Fd(), data)) write_errno = errno;
  // Flushing to disk before the rename means the committed file holds the whole data.
  if (write_errno == 0 && ::fsync(temp->Fd()) != 0) write_errno = errno;
  if (const int e = temp->Close(); e != 0 && write_errno == 0) write_errno = e;
  if (write_errno != 0) return errs::ErrOsWrite(gofmt::Sprintf("write %s: %s", temp->Path(), Errno(write_errno)));
  // Commit gives a nonzero error number when the rename fails.
  if (const int e = temp->Commit()) {
    return errs::ErrOsWrite(gofmt::Sprintf("rename %s %s: %s", temp->Path(), path, Errno(e)));
  }
  // A null error means success.
  return nullptr;
}

std::shared_ptr<JobSummaryManager> NewJobSummaryManager(lumber::Logger* logger, terminal::TerminalHelper* th,
                                                        config::Config* cfg) {
  return std::make_shared<JobSummaryManager>(logger, th, cfg);
}

}  // namespace cindral::jobmanager
