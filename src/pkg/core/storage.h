// Uploads of one local file to a signed storage link issued by the service.
// The kinds (Azure Blob Storage, Google Cloud Storage, S3-compatible) live with
// the submission code; the pipeline and the git-facts client only see this.
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/errs/error.h"

namespace cindral::core {

class Storage {
 public:
  virtual ~Storage() = default;
  // Uploads the file at source to link; the file is neither changed nor removed.
  virtual errs::error Upload(const Context& ctx, const std::string& source, const std::string& link) = 0;
};

// The storage kind for a link and the service's storage-type hint: "GCP" when
// the hint says GCP or the link is on storage.googleapis.com, else "S3" when
// the hint says S3 or AWS or the link is on amazonaws.com or minio, else "AZURE".
inline std::string StorageKindFor(std::string_view link, std::string_view storage_type) {
  auto upper = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return out;
  };
  const std::string hint = upper(storage_type);
  if (hint == "GCP" || link.find("storage.googleapis.com") != std::string_view::npos) return "GCP";
  if (hint == "S3" || hint == "AWS" || link.find("amazonaws.com") != std::string_view::npos ||
      link.find("minio") != std::string_view::npos) {
    return "S3";
  }
  return "AZURE";
}

}  // namespace cindral::core
