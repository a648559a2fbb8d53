/*
 * Talks to the blob service over HTTP through one signed link. ParseSignedLink strips the listing
 * and version parameters so each request can add its own, and BlobReader builds container and blob
 * URLs from the remaining query to list pages or download a blob. BlobPager carries the listing
 * marker from one page to the next. DownloadToFile splits a blob into blocks that worker threads
 * claim from a shared atomic counter, and ReadRange fetches each block, resuming when a body
 * breaks off. Error texts that may quote a URL pass through Scrub or lose their query, so the
 * signature collected at construction stays out of messages.
 */
#include "pkg/storage/azblob_reader.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <pugixml.hpp>
#include <thread>

#include "pkg/core/thread.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/storage/blob_upload.h"
#include "pkg/utils/text.h"
#include "pkg/utils/url.h"
#include "pkg/utils/urlescape.h"

namespace cindral::storage {
namespace {

// Per-attempt timeout of the retrying client that the constructor takes when none is given.
constexpr auto kTimeout = std::chrono::seconds(300);

// Tells whether a query parameter name is one the requests here set themselves. The match ignores
// case, so "Prefix" is dropped just like "prefix".
bool OwnParameter(std::string_view name) {
  static constexpr std::string_view kOwn[] = {"restype", "comp",     "prefix",   "marker",   "maxresults",
                                              "include", "delimiter", "snapshot", "versionid"};
  std::string lower = utils::ToLower(name);
  return std::find(std::begin(kOwn), std::end(kOwn), lower) != std::end(kOwn);
}

// Writes all of data at offset.
bool WriteAt(int fd, std::string_view data, std::int64_t offset) {
  // pwrite leaves the descriptor's file offset alone, so worker threads can share one fd. A short
  // write advances offset and writes the rest, and EINTR simply tries again.
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return true;
}

// Accepts only a whole non-negative decimal. "", "12x", "-1", "+1" and a value beyond int64 all
// give nullopt.
std::optional<std::int64_t> ParseInt(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// "bytes first-last/total".
struct ContentRange {
  std::int64_t first = 0, last = 0, total = 0;
};
std::optional<ContentRange> ParseContentRange(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  auto dash = v.find('-');
  auto slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto first = ParseInt(v.substr(0, dash));
  auto last = ParseInt(v.substr(dash + 1, slash - dash - 1));
  auto total = ParseInt(v.substr(slash + 1));
  if (!first || !last || !total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

// Cuts the URL at the first "?", which keeps the signing query out of error texts.
std::string WithoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

}  // namespace

std::string SignedLink::ServiceURL() const {
  std::string out = Scheme + "://" + Host;
  if (!Query.empty()) out += "?" + Query;
  return out;
}

errs::Result<SignedLink> ParseSignedLink(std::string_view link) {
  auto url = utils::ParseURL(link);
  if (!url) return errs::Fail(url.error());
  if (url->Scheme != "http" && url->Scheme != "https") {
    return errs::Fail(errs::New(gofmt::Sprintf("unsupported scheme %q in the signed link", url->Scheme)));
  }
  if (url->Host.empty()) return errs::Fail(errs::New("the signed link has no host"));
  SignedLink out;
  out.Scheme = url->Scheme;
  out.Host = url->Host;
  out.Path = url->Path;
  std::string_view query = url->RawQuery;
  // Splits the raw query on "&" and keeps the parts in their written order and encoding. Empty
  // parts from "&&" or a trailing "&" are skipped, and a part without "=" is judged by its whole
  // text as the name.
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty() || OwnParameter(part.substr(0, part.find('=')))) continue;
    if (!out.Query.empty()) out.Query += '&';
    out.Query += part;
  }
  return out;
}

// Reads the EnumerationResults/Blobs/Blob entries and skips blobs with an empty Name. A missing
// Content-Length leaves Size empty, so DownloadToFile asks with HEAD; one unreadable size fails
// the whole page.
errs::Result<BlobPage> ParseBlobListing(std::string_view xml) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) return errs::Fail(errs::New(gofmt::Sprintf("unreadable blob listing: %s", parsed.description())));
  pugi::xml_node root = doc.child("EnumerationResults");
  if (!root) return errs::Fail(errs::New("unreadable blob listing: no EnumerationResults"));
  BlobPage page;
  for (pugi::xml_node blob : root.child("Blobs").children("Blob")) {
    BlobItem item;
    item.Name = blob.child_value("Name");
    if (item.Name.empty()) continue;
    pugi::xml_node length = blob.child("Properties").child("Content-Length");
    if (length) {
      auto size = ParseInt(length.child_value());
      if (!size) return errs::Fail(errs::New(gofmt::Sprintf("unreadable size of blob %q", item.Name)));
      item.Size = *size;
    }
    page.Blobs.push_back(std::move(item));
  }
  // child_value gives "" when NextMarker is absent, and that marks the last page.
  page.NextMarker = root.child_value("NextMarker");
  return page;
}

BlobReader::BlobReader(SignedLink service, httpclient::HTTPClientPtr client)
    : service_(std::move(service)), client_(client ? std::move(client) : httpclient::GetRetriableClient(kTimeout)) {
  // Collects each sig value, matched by name in any case, for Scrub. A "sig=" with nothing after
  // it adds nothing.
  std::string_view query = service_.Query;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && utils::ToLower(part.substr(0, eq)) == "sig" && eq + 1 < part.size()) {
      secrets_.emplace_back(part.substr(eq + 1));
    }
  }
}

std::string BlobReader::Scrub(std::string text) const {
  for (const auto& secret : secrets_) {
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "REDACTED");
    }
  }
  return text;
}

// With container "c" and name "dir/file.bin" the path is "/c/dir/file.bin", followed by "?" and
// the query. An empty name leaves a trailing "/".
std::string BlobReader::BlobURL(std::string_view container, std::string_view name) const {
  std::string out = service_.Scheme + "://" + service_.Host + "/" + utils::PathEscape(container);
  // Every "/" of the name stays a folder separator; each part is escaped.
  while (true) {
    auto slash = name.find('/');
    out += "/" + utils::PathEscape(name.substr(0, slash));
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  if (!service_.Query.empty()) out += "?" + service_.Query;
  return out;
}

// Builds "METHOD url-without-query: status N" and appends the body's error code when the body
// parses as XML. A body that does not parse adds nothing.
errs::error BlobReader::StatusError(std::string_view method, const std::string& url,
                                    const httpclient::Response& resp) const {
  // The service names the failure in the body's <Code>.
  std::string code;
  pugi::xml_document doc;
  if (doc.load_buffer(resp.Body.data(), resp.Body.size())) code = doc.child("Error").child_value("Code");
  std::string text = gofmt::Sprintf("%s %s: status %d", method, WithoutQuery(url), resp.StatusCode);
  if (!code.empty()) text += " " + code;
  return errs::New(Scrub(text));
}

errs::Result<BlobPage> BlobReader::ListBlobs(const core::Context& ctx, std::string_view container,
                                             std::string_view prefix, std::string_view marker) const {
  httpclient::Request req;
  // prefix is always sent, even when empty, and the signing query comes last. ParseSignedLink
  // removed these names from it, so none of them is sent twice.
  req.URL = service_.Scheme + "://" + service_.Host + "/" + utils::PathEscape(container) +
            "?restype=container&comp=list&prefix=" + utils::QueryEscape(prefix);
  if (!marker.empty()) req.URL += "&marker=" + utils::QueryEscape(marker);
  if (!service_.Query.empty()) req.URL += "&" + service_.Query;
  req.Ctx = ctx;
  req.Headers.Set("x-ms-version", kBlobServiceVersion);
  auto resp = client_->Do(req);
  // A transport error's text may quote the full URL, so it is scrubbed, while the original error
  // stays wrapped beneath.
  if (!resp) return errs::Fail(errs::Wrap(Scrub(resp.error().Text()), resp.error()));
  // Only a 200 reply carries a listing; any other status becomes a StatusError with the body's
  // code.
  if (resp->StatusCode != 200) return errs::Fail(StatusError("GET", req.URL, *resp));
  return ParseBlobListing(resp->Body);
}

// On failure marker_ and done_ stay as they were, so the next call asks for the same page again.
errs::Result<BlobPage> BlobPager::NextPage(const core::Context& ctx) {
  auto page = reader_.ListBlobs(ctx, container_, prefix_, marker_);
  if (!page) return page;
  marker_ = page->NextMarker;
  // A page without a NextMarker ends the paging, and More() then returns false.
  done_ = marker_.empty();
  return page;
}

errs::Result<std::int64_t> BlobReader::BlobSize(const core::Context& ctx, const std::string& url) const {
  httpclient::Request req;
  req.Method = "HEAD";
  req.URL = url;
  req.Ctx = ctx;
  req.Headers.Set("x-ms-version", kBlobServiceVersion);
  auto resp = client_->Do(req);
  if (!resp) return errs::Fail(errs::Wrap(Scrub(resp.error().Text()), resp.error()));
  if (resp->StatusCode != 200) return errs::Fail(StatusError("HEAD", url, *resp));
  // A missing or unreadable Content-Length is an error, not a size of zero.
  auto size = ParseInt(resp->Headers.Get("Content-Length"));
  if (!size) return errs::Fail(errs::New(Scrub(gofmt::Sprintf("HEAD %s: no blob size", WithoutQuery(url)))));
  return *size;
}

errs::error BlobReader::ReadRange(const core::Context& ctx, const std::string& url, std::int64_t offset,
                                  std::int64_t length, std::int64_t total, int fd, int resumes) const {
  // done counts the bytes of this range already written across attempts, and each request asks
  // only for the rest, from offset + done to the range's last byte. For example, a 1048576-byte
  // range at offset 0 whose body breaks after 400000 bytes is asked for again as
  // bytes=400000-1048575.
  std::int64_t done = 0;
  for (int attempt = 0;; ++attempt) {
    if (auto e = ctx.Err()) return e;
    const std::int64_t first = offset + done, last = offset + length - 1;
    httpclient::Request req;
    req.URL = url;
    req.Ctx = ctx;
    req.Headers.Set("x-ms-version", kBlobServiceVersion);
    req.Headers.Set("x-ms-range", gofmt::Sprintf("bytes=%d-%d", first, last));
    // Bytes land at their offsets as they come; whatever a refused reply wrote
    // is discarded with the whole file by the caller.
    std::int64_t got = 0;
    bool overflow = false;
    int write_errno = 0;
    // The sink runs once per body chunk. On a failed write it records errno and returns false.
    req.BodySink = [&](std::string_view chunk) {
      // Past the range (an error page, or a server ignoring the range): read
      // on without writing, so the reply's status can be told.
      if (overflow || done + got + static_cast<std::int64_t>(chunk.size()) > length) {
        overflow = true;
        return true;
      }
      if (!WriteAt(fd, chunk, first + got)) {
        write_errno = errno;
        return false;
      }
      got += static_cast<std::int64_t>(chunk.size());
      return true;
    };
    auto resp = client_->Do(req);
    // A write failure is reported ahead of the reply, whatever its status, because the file could
    // not take the bytes.
    if (write_errno != 0) return errs::New(gofmt::Sprintf("write: %s", std::strerror(write_errno)));
    if (resp) {
      // A 200 is accepted only when this request covers the whole blob, since only then does a
      // full-body reply hold the asked-for bytes. Any other status apart from 206 fails.
      const bool whole = resp->StatusCode == 200 && first == 0 && last == total - 1;
      if (resp->StatusCode != 206 && !whole) return StatusError("GET", url, *resp);
      // Checked after the status, so an error page that ran past the range is reported by its
      // status first.
      if (overflow) {
        return errs::New(Scrub(gofmt::Sprintf("GET %s: more bytes than the range asked for", WithoutQuery(url))));
      }
      if (resp->StatusCode == 206) {
        auto range = ParseContentRange(resp->Headers.Get("Content-Range"));
        // A 206 must name exactly the bytes asked for and the same total; otherwise the written
        // bytes would sit at the wrong offsets.
        if (!range || range->first != first || range->last != last || range->total != total) {
          return errs::New(Scrub(gofmt::Sprintf("GET %s: the reply's range %q is not the one asked for (%d-%d/%d)",
                                                WithoutQuery(url), resp->Headers.Get("Content-Range"), first, last,
                                                total)));
        }
      }
      done += got;
      // A complete range ends the loop, and a reply that ended short falls through to a resume.
      if (done == length) return nullptr;
    } else {
      // On a transport error, overflow means the bytes received were not the range, so no resume
      // is tried.
      if (overflow) return errs::Wrap(Scrub(resp.error().Text()), resp.error());
      done += got;
      // A broken body that brought no bytes, or a failure on the last allowed attempt, returns the
      // transport error. Otherwise the bytes received count, and the rest of the range is read
      // again.
      if (got == 0 || attempt >= resumes) return errs::Wrap(Scrub(resp.error().Text()), resp.error());
    }
    // The body broke off (or ended short): the rest of the range is read again.
    if (attempt >= resumes) {
      return errs::New(Scrub(gofmt::Sprintf("GET %s: range %d-%d ended after %d bytes", WithoutQuery(url), offset,
                                            offset + length - 1, done)));
    }
    // Waits 1 s, 2 s and 4 s, then 8 s for each later attempt, before resuming. A context that
    // ends during the wait returns its error.
    if (!httpclient::Wait(ctx, std::chrono::milliseconds(1000) * (1 << std::min(attempt, 3)))) return ctx.Err();
  }
}

errs::error BlobReader::DownloadToFile(const core::Context& ctx, std::string_view container, const BlobItem& blob,
                                       int fd, const RangeOptions& options) const {
  const std::string url = BlobURL(container, blob.Name);
  std::int64_t size = 0;
  if (blob.Size) {
    size = *blob.Size;
  } else {
    auto s = BlobSize(ctx, url);
    if (!s) return s.error();
    size = *s;
  }
  // An empty blob needs no request and no thread, and fd is left as it is.
  if (size == 0) return nullptr;
  const std::int64_t block = std::max<std::int64_t>(options.BlockSize, 1);
  // Rounds up: a 2500000-byte blob in 1048576-byte blocks gives 3 blocks, the last of 402848
  // bytes. There are never more workers than blocks.
  const std::int64_t blocks = (size + block - 1) / block;
  const int workers = static_cast<int>(std::min<std::int64_t>(std::max(options.Parallel, 1), blocks));

  // run ends when ctx ends or when any worker fails, which stops the other workers at their next
  // block or inside their current request.
  auto [run, cancel] = core::WithCancel(ctx);
  std::atomic<std::int64_t> next{0};
  std::mutex mu;
  errs::error failure;
  auto work = [&, run = run, cancel = cancel] {
    for (;;) {
      if (run.Done()) return;
      // fetch_add hands each block index to exactly one worker, and an index past the last block
      // ends that worker.
      std::int64_t i = next.fetch_add(1);
      if (i >= blocks) return;
      std::int64_t offset = i * block;
      if (auto e = ReadRange(run, url, offset, std::min(block, size - offset), size, fd, options.Resumes)) {
        std::lock_guard lock(mu);
        // Only the first failure is kept, under mu, and cancel then stops the other workers.
        if (!failure) failure = e;
        cancel();
        return;
      }
    }
  };
  {
    // Helpers the system refuses leave the blocks to those it gave, and to
    // this thread.
    std::vector<std::jthread> helpers;
    helpers.reserve(static_cast<size_t>(workers - 1));
    for (int w = 1; w < workers; ++w) {
      auto helper = core::StartThread("the blob's download", work);
      if (!helper) break;
      helpers.push_back(std::move(*helper));
    }
    // The calling thread works too, and the jthreads join when the scope closes, so failure is
    // read only after every worker has stopped.
    work();
  }
  // Releases the derived context once all the work is over.
  cancel();
  if (failure) return failure;
  // Workers that saw run end return without recording anything, so an ended ctx with no failure is
  // reported here.
  if (auto e = ctx.Err()) return e;
  return nullptr;
}

}  // namespace cindral::storage
