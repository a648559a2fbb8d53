// The two YAML texts of a job that go to the service: the processed record, and
// the job file as the user wrote it with its secrets masked and its time-outs set
// to the values the load settled on.
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/models/job_record.h"
#include "pkg/errs/error.h"

namespace cindral::yamlconfigmanager {

// The record's YAML form (access key masked); "ERR::YML::MAR" when it cannot be written.
errs::Result<std::string> GetYamlContent(const models::BriselYamlConfig& cfg);

// text with every "key" and "accessToken" value replaced by "********" and every
// "globalTimeout", "testSuiteTimeout" and "testSuiteStep" value by the record's
// value, at any depth. Only those values change: comments, order and layout stay.
errs::Result<std::string> MaskAndOverrideYamlText(std::string_view text, const models::BriselYamlConfig& cfg);

// Writes MaskAndOverrideYamlText of the job file as "mask-<name>.yaml" beside it
// (mode 0644) and returns that path. name must consist of letters, digits, "_" and "-".
errs::Result<std::string> GetMaskedAndOverriddenYamlFile(const std::string& jobFilePath, const std::string& name,
                                                         const models::BriselYamlConfig& cfg);

}  // namespace cindral::yamlconfigmanager
