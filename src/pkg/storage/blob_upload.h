// Our subset of the Azure Blob Storage REST interface for block blobs: Put Blob
// for a file of at most one block, otherwise Put Block for each block (several
// in flight) and one Put Block List that commits them in order. The signed link
// authorises every request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "pkg/core/context.h"
#include "pkg/errs/error.h"

namespace cindral::storage {

struct BlockUploadOptions {
  std::int64_t block_size = 262144;
  int parallel = 30;
  int max_tries = 2;
  std::chrono::milliseconds try_timeout = std::chrono::minutes(30);
  // Called after each stored block (or the whole blob) with the bytes sent so
  // far and the total; calls are serialised.
  std::function<void(std::int64_t sent, std::int64_t total)> progress;
};

// The x-ms-version the requests declare.
inline constexpr const char* kBlobServiceVersion = "2021-08-06";

// Uploads the file at path (size bytes) as the block blob the link names. Ends
// early, with the context's error, when ctx ends. Links appear in error texts
// without their query.
errs::error UploadBlockBlob(const core::Context& ctx, const std::string& path, std::int64_t size,
                            const std::string& link, const BlockUploadOptions& options = {});

}  // namespace cindral::storage
