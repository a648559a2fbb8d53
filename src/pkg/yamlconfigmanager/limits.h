// How much job text the client takes. Decoding a text needs up to about 180
// bytes of memory for each of its bytes (a flow list of one-byte values where
// a block key could start: the YAML library keeps every token of it until it
// ends), a list of names about 30; a job file at the limit is validated, or
// loaded by the local API, within about 400 MB. Real job files are kilobytes.
#pragma once

#include <cstddef>

namespace cindral::yamlconfigmanager {

// The job file, and each file the load reads beside it (a base file, the
// archive's job file, the test profile); also the job text after variable
// substitution, and the base files of one job file together.
inline constexpr std::size_t kMaxJobFileBytes = std::size_t{2} << 20;

}  // namespace cindral::yamlconfigmanager
