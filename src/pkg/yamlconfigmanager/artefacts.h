// Artefact e-mail options and the artefact download folders: recipients are
// checked, link validity bounded, and an artefact's folder from an earlier run is
// emptied into "<artefact root>-old" before the coming download.
#pragma once

#include <string>
#include <vector>

#include "pkg/core/models/job_record.h"
#include "pkg/errs/error.h"

namespace cindral::lumber {
class Logger;
}

namespace cindral::yamlconfigmanager {

// Checks one address in RFC 5322 form ("a@b.c", "Name <a@b.c>", comments allowed);
// gives the parser's reason on failure.
errs::error ParseSingleAddress(std::string_view text);

// Splits every element at ",", trims the parts and checks each one: the keywords
// "currentUser" and "org" (any case) or one e-mail address. Fails with
// "error in parsing email: %s, error: %v".
errs::Result<std::vector<std::string>> ValidateAddresses(const std::vector<std::string>& to);

// 1..60 kept, above 60 becomes 60 with a warning, below 0 fails ("ERR::YML::VAL"), 0 stays.
errs::Result<std::int64_t> GetLinkValidity(std::int64_t days, lumber::Logger& logger);

// Moves one file: a rename on the same file system, a copy and delete across file
// systems. Missing folders of the destination are created (0755), copies are 0644.
errs::error MoveFile(const std::string& source, const std::string& destination);

// The artefact root: the "download-artifacts-path" setting, else <targetDir>/artifacts.
std::string ArtefactRoot(const std::string& downloadArtifactsPath, const std::string& targetDir);

// Refuses a name that could reach outside the artefact root: empty, absolute,
// ".", "..", or holding a path separator.
errs::error ValidateArtefactName(const std::string& name);

// For each artefact in order: its recipients and link validity, then its folder
// under root is emptied into "<root>-old/<name>/..." and removed. With forceClean
// the whole root is removed afterwards. Refuses a root that is targetDir or one of
// its ancestors, so no load can move or delete the project's own files.
errs::error PrepareUploadArtefacts(std::vector<models::UploadArtefactsStruct>& artefacts, const std::string& root,
                                   const std::string& targetDir, bool forceClean, lumber::Logger& logger);

}  // namespace cindral::yamlconfigmanager
