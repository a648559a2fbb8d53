// The git-facts client as the pipeline sees it.
#pragma once

#include <string>

#include "pkg/core/context.h"
#include "pkg/errs/error.h"
#include "pkg/gitclient/gitinfo.h"

namespace cindral::core {

class GitInfoManager {
 public:
  virtual ~GitInfoManager() = default;
  // Uploads the facts' diff to link (a storage of the kind StorageKindFor
  // picks) and posts the facts to the job API for the job.
  virtual errs::error UploadGitInfo(const Context& ctx, const std::string& job_id, const gitclient::GitInfo& info,
                                    const std::string& diff_link, const std::string& storage_type) = 0;
};

}  // namespace cindral::core
