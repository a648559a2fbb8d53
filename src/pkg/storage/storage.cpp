/*
 * Uploads one local file to a signed link, with the storage kind picked by name in
 * NewStorageClient. Each Upload first opens the file read-only through Source and reads its size
 * from the open descriptor, and fails early if either step fails. Azure prepares the copy tool
 * under a process-wide mutex and runs it as an argument vector. It then scans the tool's stdout
 * for a terminal job status and falls back to the block-blob upload on any failure other than the
 * run ending. GCS and S3 send one streamed PUT through PutFile, and texts that may quote the link
 * pass through ScrubLink first.
 */
#include "pkg/storage/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "pkg/errs/errs.h"
#include "pkg/execute/execute.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/storage/blob_upload.h"
#include "pkg/utils/azcopy.h"
#include "pkg/utils/httpclient/transport.h"
#include "pkg/utils/service_time.h"
#include "pkg/utils/text.h"
#include "pkg/utils/url.h"
#include "pkg/utils/utils.h"

namespace cindral::storage {
namespace {

using Clock = std::chrono::steady_clock;

// The one piece of shared state: preparing the copy tool (check, download,
// search-path lookup) happens for one upload at a time.
std::mutex& AzcopyMutex() {
  // A function-local static is built once, on first call, in a thread-safe way, and is then shared
  // by every AzBlobStorage in the process.
  static std::mutex mu;
  return mu;
}

// Measures wall time on the steady clock, so clock changes do not skew it, and hands the
// nanoseconds to utils::DurationString for the log line.
std::string Elapsed(Clock::time_point start) {
  return utils::DurationString(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

// The source file, open read-only while the upload runs.
class Source {
 public:
  // fd_ stays -1 after a failed or never-called Open, so only a descriptor that was really opened
  // is closed.
  ~Source() {
    if (fd_ >= 0) ::close(fd_);
  }
  // "ERR::JOB::UPL" when the file cannot be opened.
  errs::error Open(const std::string& path) {
    // O_CLOEXEC keeps this descriptor from being inherited by any program the process later
    // executes, such as the copy tool.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return errs::ErrJobUpl(gofmt::Sprintf("open %s: %s", path, std::strerror(errno)));
    return nullptr;
  }
  // "ERR::FIL::STA" when its size cannot be read.
  errs::Result<std::int64_t> Size(const std::string& path) const {
    struct stat st {};
    // The size comes from fstat on the open descriptor, so it belongs to the same file the upload
    // reads; path only feeds the error text.
    if (::fstat(fd_, &st) != 0) return errs::Fail(errs::ErrFilSta(gofmt::Sprintf("stat %s: %s", path, std::strerror(errno))));
    return static_cast<std::int64_t>(st.st_size);
  }

 private:
  // -1 means not open, and the destructor relies on it.
  int fd_ = -1;
};

// Standard reason phrases, for the "201 Created" form of a status.
std::string StatusText(int code) {
  // A code not listed gives an empty string, and PutFile then shows the number alone.
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// The GCS and S3 upload: one PUT of the file streamed from disk, bound to the
// run context; only 200 succeeds.
struct PutTexts {
  const char* logged;  // the body of a refusal, at error level
  const char* failed;  // the returned error
};

// declare_length picks a body with a declared length (S3 passes true) or a chunked body streamed
// from the file (GCS passes false).
errs::error PutFile(const core::Context& ctx, const storage& s, const std::string& source, const std::string& link,
                    bool declare_length, const PutTexts& texts) {
  httpclient::Request req;
  req.Method = "PUT";
  req.URL = link;
  req.BodyFile = source;
  req.BodyFileChunked = !declare_length;
  req.Ctx = ctx;
  httpclient::AttemptOptions attempt;
  // No time limit of its own: a large payload takes as long as it takes, and
  // the run context ends it.
  attempt.timeout = std::chrono::hours(24 * 365);
  // Perform gives either a response with any status or a transport error; only the second takes
  // the branch below.
  auto res = httpclient::Perform(req, attempt);
  if (!res) {
    // Once the run context has ended, its error is returned instead of the transport's, so callers
    // see the cancellation.
    if (auto e = ctx.Err()) return e;
    // Transport texts may quote the full link with its signature, so the text is scrubbed while
    // the original error stays wrapped.
    return errs::Wrap(ScrubLink(res.error().Text(), link), res.error());
  }
  // Any other status is a failure, even 201 or 204.
  if (res->StatusCode == 200) return nullptr;
  s.Logger->Errorf(texts.logged, res->Body);
  std::string status = std::to_string(res->StatusCode);
  if (auto text = StatusText(res->StatusCode); !text.empty()) status += " " + text;
  // The code appears twice, as %d and inside status; e.g. S3 and 403 give "failed to upload status
  // code 403:403 Forbidden".
  return errs::New(gofmt::Sprintf(texts.failed, res->StatusCode, status));
}

}  // namespace

std::string LinkForLog(std::string_view link) { return httpclient::RedactURL(link); }

std::string ScrubLink(std::string text, std::string_view link) {
  // An empty link would match everywhere, so the text is returned as is.
  if (link.empty()) return text;
  // Every occurrence of either form below is replaced by this one string.
  const std::string shown = LinkForLog(link);
  // The link as given, and without its user part (as some texts name it).
  std::string without_user(link);
  // If the link does not parse or has no user part, without_user equals the link and the second
  // pass finds nothing left to replace.
  if (auto u = utils::ParseURL(link); u && u->HasUser) {
    utils::URL plain = *u;
    plain.HasUser = plain.HasPassword = false;
    plain.Username.clear();
    plain.Password.clear();
    without_user = plain.String();
  }
  for (const std::string& form : {std::string(link), without_user}) {
    // A form equal to shown is skipped, since replacing it would change nothing.
    if (form.empty() || form == shown) continue;
    // The search resumes after the inserted text, so a shown string that contains form is not
    // matched again.
    for (size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + shown.size())) {
      text.replace(at, form.size(), shown);
    }
  }
  return text;
}

std::string azCopyFailureStatus(std::string_view out) {
  // Cancelled is checked first, so output naming both statuses gives "Cancelled".
  if (out.find("Final Job Status: Cancelled") != std::string_view::npos) return "Cancelled";
  if (out.find("Final Job Status: Failed") != std::string_view::npos) return "Failed";
  return "";
}

std::unique_ptr<core::Storage> NewStorageClient(const std::string& kind, lumber::Logger* logger,
                                                const config::Config& cfg, terminal::TerminalHelper* th) {
  // Cfg in s is a copy of cfg, and s is then moved into whichever kind is made.
  storage s{cfg, logger, th};
  std::string upper = kind;
  // The unsigned char cast keeps toupper defined for bytes above 127; e.g. "s3" and "S3" both give
  // S3.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "S3") return std::make_unique<AwsS3Storage>(std::move(s));
  if (upper == "GCP") return std::make_unique<GCPStorage>(std::move(s));
  return std::make_unique<AzBlobStorage>(std::move(s));
}

errs::Result<std::string> AzBlobStorage::downloadAZcopyBinary(const core::Context& ctx) {
  std::string expected = utils::GetAzcopyBinaryPath(&s_.Cfg);
  errs::error updated = utils::UpdateAzCopy(ctx, &s_.Cfg, s_.Logger, s_.th);
  // A null error means the tool at the expected path is ready to run.
  if (!updated) return expected;
  // A tool the user installed will do when it answers for its version.
  auto version = utils::FetchCurrentVersion(ctx, "azcopy");
  // Any non-empty version answer for "azcopy" is taken as proof that an installed tool runs, and
  // the bare name is returned for search-path lookup.
  if (version && !version->empty()) return std::string("azcopy");
  // Neither the fetched tool nor an installed one is usable, so the update's error comes back
  // marked ERR::JOB::UPL.
  return errs::Fail(errs::ErrJobUpl(updated));
}

errs::error AzBlobStorage::uploadToAzureWithSdk(const core::Context& ctx, const std::string& source,
                                                std::int64_t size, const std::string& link, bool opening_line) {
  // opening_line controls only this first log line.
  if (opening_line) s_.Logger->Infof("Uploading file using azure sdk");
  auto start = Clock::now();
  BlockUploadOptions options;
  if (s_.Cfg.Verbose) {
    // In verbose mode each callback rewrites one console line with \r; the two trailing spaces
    // blank leftovers of a longer line and the two backspaces move the cursor back.
    options.progress = [](std::int64_t sent, std::int64_t total) {
      std::fputs(gofmt::Sprintf("\rUploaded %s of %s  \b\b", utils::ByteCountSI(sent), utils::ByteCountSI(total)).c_str(),
                 stdout);
      std::fflush(stdout);
    };
  }
  if (auto e = UploadBlockBlob(ctx, source, size, link, options)) {
    // The block upload's text is kept after the prefix, and the original error is wrapped.
    return errs::Wrap("error uploading file to Azure Blob Storage: " + e.Text(), e);
  }
  // On the SDK path Upload logs its own completion line too, timed from before the file was
  // opened, so a success logs two lines.
  s_.Logger->Infof("File: %s upload completed in %s", source, Elapsed(start));
  return nullptr;
}

errs::error AzBlobStorage::Upload(const core::Context& ctx, const std::string& source, const std::string& link) {
  auto start = Clock::now();
  Source file;
  // The file is opened first, so a missing or unreadable file fails before any tool is fetched,
  // and it stays open until Upload returns.
  if (auto e = file.Open(source)) return e;
  auto size = file.Size(source);
  if (!size) return size.error();
  s_.Logger->Debugf("Payload size: %s, source path %s", utils::ByteCountSI(*size), source);

  // global::UseAzureSDK skips the copy tool entirely.
  if (global::UseAzureSDK) {
    if (auto e = uploadToAzureWithSdk(ctx, source, *size, link, true)) return e;
    s_.Logger->Infof("File: %s upload completed in %s", source, Elapsed(start));
    return nullptr;
  }

  // The lock covers only preparing the tool and is released when the lambda returns, so several
  // uploads may copy at once.
  errs::Result<std::string> tool = [&] {
    std::lock_guard lock(AzcopyMutex());
    return downloadAZcopyBinary(ctx);
  }();
  // Without a usable tool the SDK upload is used, and its error is returned as it is.
  if (!tool) return uploadToAzureWithSdk(ctx, source, *size, link, true);

  // An argument vector, never a shell line: nothing in the link is read as
  // shell syntax.
  execute::ExecOptions options;
  // Output is always buffered so it can be scanned for the job status, and it is streamed to the
  // console only in verbose mode.
  options.WriteToBuffer = true;
  options.StreamStdio = s_.Cfg.Verbose;
  execute::ExecResult run =
      execute::RunProgram(ctx, *tool, {"copy", source, link, "--log-level=NONE", "--skip-version-check"}, options);
  // Both streams are scrubbed, since the tool may echo the signed link.
  s_.Logger->Debugf("Azcopy output: %+v, stderr: %+v", ScrubLink(run.Stdout, link), ScrubLink(run.Stderr, link));

  errs::error failed = run.Error;
  // The output is scanned only when the tool reported no error and the run has not ended; a zero
  // exit can still carry a failed or cancelled job.
  if (!failed && !ctx.Done()) {
    if (std::string status = azCopyFailureStatus(run.Stdout); !status.empty()) {
      failed = errs::New(gofmt::Sprintf("azcopy job completed with terminal status %s", status));
      s_.Logger->Debugf("Azcopy reported terminal status %s, forcing fallback upload path", status);
    }
  }
  if (failed) {
    // A run cut short by the run's end did not store the file.
    if (auto e = ctx.Err()) return e;
    s_.Logger->Debugf("Dependency failed with error %+v, falling back to block upload", failed);
    // The fallback calls UploadBlockBlob directly, without the SDK path's progress or log lines,
    // and marks its error ERR::JOB::UPL.
    if (auto e = UploadBlockBlob(ctx, source, *size, link)) return errs::ErrJobUpl(e);
  }
  s_.Logger->Infof("File: %s upload completed in %s", source, Elapsed(start));
  return nullptr;
}

errs::error GCPStorage::Upload(const core::Context& ctx, const std::string& source, const std::string& link) {
  Source file;
  if (auto e = file.Open(source)) return e;
  s_.Logger->Debugf("Uploading data to GCS Storage...");
  auto size = file.Size(source);
  if (!size) return size.error();
  s_.Logger->Debugf("Payload size: %s", utils::ByteCountSI(*size));
  // GCS gets a chunked body, with no declared length.
  return PutFile(ctx, s_, source, link, false,
                 {"failed to upload to GCS storage, response %v", "failed to upload, status code %d:%s"});
}

errs::error AwsS3Storage::Upload(const core::Context& ctx, const std::string& source, const std::string& link) {
  Source file;
  if (auto e = file.Open(source)) return e;
  auto size = file.Size(source);
  if (!size) return size.error();
  s_.Logger->Debugf("Payload size: %s", utils::ByteCountSI(*size));
  // S3 gets a body with its length declared.
  return PutFile(ctx, s_, source, link, true,
                 {"failed to upload to storage, response %v", "failed to upload status code %d:%s"});
}

}  // namespace cindral::storage
