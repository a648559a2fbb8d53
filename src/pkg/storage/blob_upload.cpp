/*
 * Uploads a local file as a block blob through a signed link, using plain PUT requests. A file no
 * larger than one block goes in a single Put Blob. A larger one is read by worker threads that
 * claim block indices from a shared atomic counter and send each block as Put Block, and one Put
 * Block List then commits the ids in index order. Send performs each request with its own retries
 * and backoff, and the first failure cancels a derived context that the other workers watch. The
 * commit is sent only after all blocks are stored.
 */
#include "pkg/storage/blob_upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/core/thread.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/base64.h"
#include "pkg/storage/storage.h"
#include "pkg/utils/httpclient/transport.h"
#include "pkg/utils/url.h"
#include "pkg/utils/urlescape.h"

namespace cindral::storage {
namespace {

// Closes the descriptor it holds.
class Fd {
 public:
  // Takes ownership of fd; a negative value, as open returns on failure, is never closed.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Every id of one blob must have the same length: 18 bytes, 24 characters of
// base64 without padding.
std::string BlockID(std::int64_t index) { return utils::Base64Encode(gofmt::Sprintf("blk%015d", index)); }

// The link with one more query part, before any fragment.
std::string WithQuery(const std::string& link, std::string_view extra) {
  std::string base = link.substr(0, link.find('#'));
  if (base.find('?') == std::string::npos) base += '?';
  else if (base.back() != '?' && base.back() != '&') base += '&';
  return base + std::string(extra);
}

errs::error ReadAt(int fd, std::int64_t offset, std::string& buf, const std::string& path) {
  size_t done = 0;
  while (done < buf.size()) {
    // pread reads at an absolute offset, so workers can share one descriptor. A return of 0 before
    // the buffer is full means the file is shorter than the size given.
    ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errs::New(gofmt::Sprintf("read %s: %s", path, std::strerror(errno)));
    if (n == 0) return errs::New(gofmt::Sprintf("read %s: file shrank while it was uploaded", path));
    done += static_cast<size_t>(n);
  }
  return nullptr;
}

// Timeouts (408), throttling (429) and server errors are retried; any other failing status fails
// at once.
bool RetryableStatus(int status) { return status == 408 || status == 429 || status >= 500; }

// One request with its tries; a 2xx reply is success.
errs::error Send(const core::Context& ctx, const BlockUploadOptions& opt, httpclient::Request req,
                 const std::string& link) {
  httpclient::AttemptOptions attempt;
  attempt.timeout = opt.try_timeout;
  req.Ctx = ctx;
  errs::error last;
  for (int tried = 1;; ++tried) {
    auto res = httpclient::Perform(req, attempt);
    // An ended context takes precedence over the reply, so cancellation is reported as the
    // context's error.
    if (ctx.Done()) return ctx.Err();
    bool retry = false;
    if (res) {
      if (res->StatusCode >= 200 && res->StatusCode < 300) return nullptr;
      // Only the first 300 bytes of the body go into the message.
      std::string body(res->Body.substr(0, 300));
      last = errs::New(gofmt::Sprintf("%s %s: status %d: %s", req.Method, LinkForLog(link), res->StatusCode, body));
      retry = RetryableStatus(res->StatusCode);
    } else {
      last = errs::New(ScrubLink(res.error().Text(), link));
      const auto* te = errs::As<httpclient::TransportError>(res.error());
      // A transport error is retried unless it reports itself as permanent.
      retry = !(te && te->Permanent());
    }
    if (!retry || tried >= opt.max_tries) return last;
    // Backs off 2 s after the first try, 4 s after the second, and so on. With the default
    // max_tries of 2 there is one retry.
    if (!httpclient::Wait(ctx, std::chrono::seconds(2 * tried))) return ctx.Err();
  }
}

httpclient::Request PutRequest(std::string url) {
  httpclient::Request req;
  req.Method = "PUT";
  req.URL = std::move(url);
  req.Headers.Set("x-ms-version", kBlobServiceVersion);
  return req;
}

}  // namespace

errs::error UploadBlockBlob(const core::Context& ctx, const std::string& path, std::int64_t size,
                            const std::string& link, const BlockUploadOptions& options) {
  // The link is checked before the file is opened, so a bad link fails without touching the file.
  auto parsed = utils::ParseURL(link);
  if (!parsed || (parsed->Scheme != "http" && parsed->Scheme != "https") || parsed->Host.empty()) {
    return errs::New(gofmt::Sprintf("invalid storage link %q: not an http or https URL", LinkForLog(link)));
  }
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errs::New(gofmt::Sprintf("open %s: %s", path, std::strerror(errno)));

  const std::int64_t block = std::max<std::int64_t>(options.block_size, 1);
  std::mutex mu;
  std::int64_t sent = 0;
  // Progress shares mu with failure. The running sum and the callback both run under it, which
  // keeps the calls serialised.
  auto report = [&](std::int64_t n) {
    if (!options.progress) return;
    std::lock_guard lock(mu);
    sent += n;
    options.progress(sent, size);
  };

  // A file of at most one block, an empty one included, goes in a single Put Blob.
  if (size <= block) {
    std::string body(static_cast<size_t>(size), '\0');
    if (auto e = ReadAt(fd.get(), 0, body, path)) return e;
    auto req = PutRequest(link);
    req.Headers.Set("x-ms-blob-type", "BlockBlob");
    req.Body = std::move(body);
    if (auto e = Send(ctx, options, std::move(req), link)) return e;
    report(size);
    return nullptr;
  }

  // For example, 600000 bytes in 262144-byte blocks gives 3 blocks, the last of 75712 bytes.
  const std::int64_t blocks = (size + block - 1) / block;
  auto [child, cancel] = core::WithCancel(ctx);
  std::atomic<std::int64_t> next{0};
  errs::error failure;
  auto worker = [&, child = child, cancel = cancel] {
    std::string buf;
    for (;;) {
      std::int64_t i = next.fetch_add(1);
      // The index is claimed before the check, so a worker that sees child end returns without
      // touching its block.
      if (i >= blocks || child.Done()) return;
      std::int64_t offset = i * block;
      buf.assign(static_cast<size_t>(std::min(block, size - offset)), '\0');
      errs::error e = ReadAt(fd.get(), offset, buf, path);
      if (!e) {
        // The id is query-escaped because base64 ids may hold "+" and "/".
        auto req = PutRequest(WithQuery(link, "comp=block&blockid=" + utils::QueryEscape(BlockID(i))));
        req.Body = buf;
        e = Send(child, options, std::move(req), link);
      }
      if (e) {
        {
          std::lock_guard lock(mu);
          if (!failure) failure = e;
        }
        cancel();
        return;
      }
      report(static_cast<std::int64_t>(buf.size()));
    }
  };
  {
    // This thread is one of the workers; helpers the system refuses leave
    // the blocks to those there are.
    std::vector<std::jthread> helpers;
    const std::int64_t n = std::min<std::int64_t>(std::max(options.parallel, 1), blocks);
    helpers.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 1; i < n; ++i) {
      auto helper = core::StartThread("the blob's upload", worker);
      if (!helper) break;
      helpers.push_back(std::move(*helper));
    }
    // The calling thread works too, and the jthreads join when the scope closes, before failure is
    // read.
    worker();
  }
  cancel();
  // An ended ctx is reported ahead of a worker's failure, which may itself come from that end.
  if (auto e = ctx.Err()) return e;
  if (failure) return failure;

  std::string list = R"(<?xml version="1.0" encoding="utf-8"?><BlockList>)";
  // The blocks are committed in index order, each as Latest, under the same ids the workers sent.
  for (std::int64_t i = 0; i < blocks; ++i) list += "<Latest>" + BlockID(i) + "</Latest>";
  list += "</BlockList>";
  auto req = PutRequest(WithQuery(link, "comp=blocklist"));
  req.Headers.Set("Content-Type", "application/xml");
  req.Body = std::move(list);
  return Send(ctx, options, std::move(req), link);
}

}  // namespace cindral::storage
