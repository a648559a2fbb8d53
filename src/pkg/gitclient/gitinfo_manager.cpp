/*
 * Uploads a run's git facts in two steps. First the diff is written to a private temporary file
 * and sent through a storage client chosen from the diff link and storage type. Then the remaining
 * facts, with the diff emptied, are posted as JSON to the job API under the tovald base URL.
 * DiffFile owns the temporary file for one call and removes it on every return path. The storage
 * upload runs before the POST, so a failed upload means no facts are posted.
 */
#include "pkg/gitclient/gitinfo_manager.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "pkg/errs/errs.h"
#include "pkg/gitclient/gitclient.h"
#include "pkg/global/global.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "platform/process.h"

namespace cindral::gitclient {
namespace {

// The diff's file in the user's private temporary folder, removed with its owner.
class DiffFile {
 public:
  // Runs on every exit from UploadGitInfo; the file is removed only when Write recorded a path, so
  // a failed creation leaves nothing to delete.
  ~DiffFile() {
    platform::CloseFile(fd_);
    if (!path_.empty()) std::remove(path_.c_str());
  }
  // The file is created before anything is written, so an empty diff still yields a file. On a
  // write failure the path stays recorded, so the destructor still removes the partial file.
  errs::error Write(std::string_view diff) {
    auto made = platform::CreatePrivateTempFile("git.diff");
    if (!made) return made.error();
    path_ = made->first;
    fd_ = made->second;
    if (!platform::WriteAll(fd_, diff)) return errs::ErrOsWrite(std::string_view(std::strerror(errno)));
    platform::CloseFile(fd_);
    // Reset so the destructor does not close the same descriptor a second time.
    fd_ = -1;
    return nullptr;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// The failures a URL parser reports for a base address: control characters,
// a missing scheme before ":" and malformed percent escapes.
errs::error CheckBaseURL(const std::string& url) {
  // Any byte below 0x20 or DEL is checked before the other rules, so a URL with both a control
  // character and a bad escape reports the control character.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) {
      return errs::New(gofmt::Sprintf("parse %q: net/url: invalid control character in URL", url));
    }
  }
  // A leading colon means an empty scheme; an empty URL passes every check here.
  if (!url.empty() && url[0] == ':') return errs::New(gofmt::Sprintf("parse %q: missing protocol scheme", url));
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') continue;
    // Each '%' needs two hex digits after it. For example, "a%4" (size 3, i 1) fails because 1+2
    // >= 3, and the message quotes "%4", the up-to-three bytes from the '%'.
    if (i + 2 >= url.size() || !std::isxdigit(static_cast<unsigned char>(url[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
      return errs::New(gofmt::Sprintf("parse %q: invalid URL escape %q", url, url.substr(i, 3)));
    }
  }
  return nullptr;
}

class gitInfoManager : public core::GitInfoManager {
 public:
  gitInfoManager(const config::Config* cfg, lumber::Logger* logger, terminal::TerminalHelper* th,
                 StorageFactory storage)
      : cfg_(cfg), logger_(logger), th_(th), storage_(std::move(storage)) {}

  errs::error UploadGitInfo(const core::Context& ctx, const std::string& job_id, const GitInfo& info,
                            const std::string& diff_link, const std::string& storage_type) override {
    // The diff travels as a file through the storage link, never in the body.
    DiffFile file;
    // Writing first means a local file error ends the call before any storage client is built or
    // any network is used.
    if (auto err = file.Write(info.Diff)) return err;
    const std::string kind = core::StorageKindFor(diff_link, storage_type);
    // A missing factory and a factory that returns null end in the same error, which names the
    // kind.
    auto storage = storage_ ? storage_(kind, logger_, *cfg_, th_) : nullptr;
    if (!storage) return errs::New(gofmt::Sprintf("no storage client for %s", kind));
    if (auto err = storage->Upload(ctx, file.Path(), diff_link)) return err;

    // An environment missing from the tovald table gives an empty base, which CheckBaseURL
    // accepts.
    const std::string base = global::Lookup(global::TovaldBaseURL(), cfg_->Env);
    if (auto err = CheckBaseURL(base)) return errs::ErrURLParse(err);
    // Works on a copy so the caller's diff stays intact; the diff is cleared here because it
    // already went through storage.
    GitInfo facts = info;
    facts.Diff.clear();
    auto body = MarshalJSON(facts);
    if (!body) return errs::ErrGitUpload(body.error());

    httpclient::Request req;
    req.Method = "POST";
    req.URL = base + "/v1.0/job/" + job_id + "/gitinfo";
    req.Body = std::move(*body);
    req.Ctx = ctx;
    req.SetBasicAuth(cfg_->User, cfg_->Key);
    // The 60-second value is passed to the retriable client; ctx, set on the request above,
    // travels with it.
    auto res = httpclient::GetRetriableClient(std::chrono::seconds(60))->Do(req);
    // No response at all is wrapped with the tovald host label, the base and the environment, so
    // the error names the unreachable service.
    if (!res) return httpclient::NoReplyError(res.error(), errs::ErrHTTPHost(global::kTovaldHostLabel, base, cfg_->Env));
    // Only status 200 counts as success; any other status, 201 included, is logged at debug with
    // its body and returned as an HTTP response error.
    if (res->StatusCode == 200) return nullptr;
    logger_->Debugf("error saving git_info on Cindral systems. Status: %+v, Response: %+v", res->StatusCode,
                    res->Body);
    return errs::ErrHTTPResp(res->StatusCode);
  }

 private:
  const config::Config* cfg_;
  lumber::Logger* logger_;
  terminal::TerminalHelper* th_;
  StorageFactory storage_;
};

}  // namespace

std::unique_ptr<core::GitInfoManager> NewGitInfoManager(const config::Config* cfg, lumber::Logger* logger,
                                                        terminal::TerminalHelper* th, StorageFactory storage) {
  return std::make_unique<gitInfoManager>(cfg, logger, th, std::move(storage));
}

}  // namespace cindral::gitclient
