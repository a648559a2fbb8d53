// Uploads of one local file to a signed storage link: Azure Blob Storage (the
// copy tool, else our block upload), Google Cloud Storage and S3-compatible
// stores (one streamed PUT).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "pkg/core/storage.h"

namespace cindral::lumber {
class Logger;
}
namespace cindral::terminal {
class TerminalHelper;
}

namespace cindral::storage {

// The fields every kind holds. The settings are a copy: an upload may run on a
// task of its own while the run goes on.
struct storage {
  config::Config Cfg;
  lumber::Logger* Logger = nullptr;
  terminal::TerminalHelper* th = nullptr;
};

class AzBlobStorage : public core::Storage {
 public:
  explicit AzBlobStorage(storage s) : s_(std::move(s)) {}
  errs::error Upload(const core::Context& ctx, const std::string& source, const std::string& link) override;

 private:
  // The tool's path, prepared under the process-wide tool mutex.
  errs::Result<std::string> downloadAZcopyBinary(const core::Context& ctx);
  // The block upload with its own lines; failures wrapped for the caller.
  errs::error uploadToAzureWithSdk(const core::Context& ctx, const std::string& source, std::int64_t size,
                                   const std::string& link, bool opening_line);

  storage s_;
};

class GCPStorage : public core::Storage {
 public:
  explicit GCPStorage(storage s) : s_(std::move(s)) {}
  errs::error Upload(const core::Context& ctx, const std::string& source, const std::string& link) override;

 private:
  storage s_;
};

class AwsS3Storage : public core::Storage {
 public:
  explicit AwsS3Storage(storage s) : s_(std::move(s)) {}
  errs::error Upload(const core::Context& ctx, const std::string& source, const std::string& link) override;

 private:
  storage s_;
};

// "S3" and "GCP" (any case) give those kinds; anything else Azure.
std::unique_ptr<core::Storage> NewStorageClient(const std::string& kind, lumber::Logger* logger,
                                                const config::Config& cfg, terminal::TerminalHelper* th);

// "Final Job Status: Cancelled" gives "Cancelled", "... Failed" "Failed",
// anything else "".
std::string azCopyFailureStatus(std::string_view stdout_text);

// The link as logs and error texts show it (httpclient::RedactURL): without
// user information, query and fragment, since the query's signature grants
// write access.
std::string LinkForLog(std::string_view link);
// text with every occurrence of link (as written and as the transport prints
// it) replaced by LinkForLog(link).
std::string ScrubLink(std::string text, std::string_view link);

}  // namespace cindral::storage
