// The reception service's reply to a job-creation request: the job identifier and
// the signed links the run uploads to. Plain data; decoding comes with the
// reception client.
#pragma once

#include <string>

#include "pkg/core/models/nested_records.h"

namespace cindral::receptionmanager {

struct ReceptionResponse {
  std::string Code;                       // "code": link for the project archive
  std::string Config;                     // "config": link for the processed job file
  std::string CucumberContext;            // "cucumber_context"
  models::ReportConfigArray ReportConfig;  // "config_file": one link per partial-report configuration
  std::string GitDiff;                    // "git_diff"
  std::string AnalyzeResultSasLink;       // "analyze_result"
  std::string Error;                      // "error": the service's refusal text
  std::string JobID;                      // "jobId"
  models::ProjectDetails ProjectDetails;  // "projectDetails"
  bool DifferentialUpload = false;        // "differentialUpload"
  std::string BlobName;                   // "blobName"
  std::string RawYamlSASLink;             // "raw_yaml"
  std::string StorageType;                // "storage_type"
};

}  // namespace cindral::receptionmanager
