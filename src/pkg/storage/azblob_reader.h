// Reading a container of the blob service through a signed link: the flat
// listing of its blobs by name prefix, page by page, and the download of one
// blob into a file by ranged reads, several at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/errs/error.h"
#include "pkg/utils/httpclient/httpclient.h"

namespace cindral::storage {

// A signed link taken apart: the service is reached at Scheme://Host, every
// request carrying Query (the signature and its terms, as written in the link).
struct SignedLink {
  std::string Scheme;  // "http" or "https", as the link has it
  std::string Host;    // host[:port]
  std::string Path;    // the link's own path, as written
  std::string Query;   // the signing parameters, without "?"

  // Scheme://Host?Query: the service address.
  std::string ServiceURL() const;
};

// A link that is not an absolute http(s) address with a host fails. The
// parameters that name a listing or a single blob version (restype, comp,
// prefix, marker, maxresults, include, delimiter, snapshot, versionid) are not
// part of the signature and are dropped, so our own requests set them alone.
errs::Result<SignedLink> ParseSignedLink(std::string_view link);

struct BlobItem {
  std::string Name;
  std::optional<std::int64_t> Size;  // the listing's Content-Length
};

struct BlobPage {
  std::vector<BlobItem> Blobs;
  std::string NextMarker;  // empty on the last page
};

// One page of a List Blobs reply.
errs::Result<BlobPage> ParseBlobListing(std::string_view xml);

struct RangeOptions {
  std::int64_t BlockSize = 1048576;
  int Parallel = 30;  // ranges in flight for one blob
  // Further reads of a range whose body broke off, each resuming where the
  // last one stopped.
  int Resumes = 4;
};

class BlobReader {
 public:
  // client: null takes a retrying client of 300 s per attempt.
  explicit BlobReader(SignedLink service, httpclient::HTTPClientPtr client = nullptr);

  // One page of the blobs of container whose names begin with prefix, from
  // marker on ("" for the first page).
  errs::Result<BlobPage> ListBlobs(const core::Context& ctx, std::string_view container, std::string_view prefix,
                                   std::string_view marker) const;

  // Writes the whole blob into fd (opened for writing) at its offsets, by
  // ranged reads of BlockSize bytes, up to Parallel at once. A blob without a
  // listed size is asked for its size first. On failure fd holds an unknown
  // part of the blob: the caller discards the file.
  errs::error DownloadToFile(const core::Context& ctx, std::string_view container, const BlobItem& blob, int fd,
                             const RangeOptions& options = {}) const;

  // text with the link's signature replaced by "REDACTED", for messages.
  std::string Scrub(std::string text) const;

 private:
  std::string BlobURL(std::string_view container, std::string_view name) const;
  errs::Result<std::int64_t> BlobSize(const core::Context& ctx, const std::string& url) const;
  errs::error ReadRange(const core::Context& ctx, const std::string& url, std::int64_t offset, std::int64_t length,
                        std::int64_t total, int fd, int resumes) const;
  errs::error StatusError(std::string_view method, const std::string& url, const httpclient::Response& resp) const;

  SignedLink service_;
  httpclient::HTTPClientPtr client_;
  std::vector<std::string> secrets_;  // the signature as written and decoded
};

// Pages through a listing: More() until the last page has been read.
class BlobPager {
 public:
  BlobPager(const BlobReader& reader, std::string container, std::string prefix)
      : reader_(reader), container_(std::move(container)), prefix_(std::move(prefix)) {}
  bool More() const { return !done_; }
  errs::Result<BlobPage> NextPage(const core::Context& ctx);

 private:
  const BlobReader& reader_;
  std::string container_;
  std::string prefix_;
  std::string marker_;
  bool done_ = false;
};

}  // namespace cindral::storage
