/*
 * Builds each of the analysis library's fixed errors once from its message text with
 * cindral::errs::New, as a namespace-scope constant made during static initialisation.
 */
#include "analyzer/errs/errs.h"

namespace cindral::analyzer::errs {

const ::cindral::errs::error ErrNoLanguageDetected = ::cindral::errs::New("No language detected");
const ::cindral::errs::error ErrNoPackageManagerDetected =
    ::cindral::errs::New("No package manager or build tool detected");
const ::cindral::errs::error ErrUnknownDependency = ::cindral::errs::New("Unknown Dependency");
const ::cindral::errs::error ErrUnsupportedLanguage = ::cindral::errs::New("Unsupported Language");
const ::cindral::errs::error ErrUnsupportedFeature = ::cindral::errs::New("Unsupported Feature");

}  // namespace cindral::analyzer::errs
