// The analysis library's fixed errors, compared by identity (cindral::errs::Is).
#pragma once

#include "pkg/errs/error.h"

namespace cindral::analyzer::errs {

using Error = ::cindral::errs::Error;  // one field, Message; its text is the message

extern const ::cindral::errs::error ErrNoLanguageDetected;        // "No language detected"
extern const ::cindral::errs::error ErrNoPackageManagerDetected;  // "No package manager or build tool detected"
extern const ::cindral::errs::error ErrUnknownDependency;         // "Unknown Dependency"
extern const ::cindral::errs::error ErrUnsupportedLanguage;       // "Unsupported Language"
extern const ::cindral::errs::error ErrUnsupportedFeature;        // "Unsupported Feature"

}  // namespace cindral::analyzer::errs
