// Job-file texts that expand without end through "<<" merge keys, for the
// decoder's and the binary's tests.
#pragma once

#include <string>

namespace cindral::testsupport {

// Anchors a0 .. a<levels>: a0 is the mapping {k: v}, every further level merges
// the one below `refs` times, so a<levels> stands for refs^levels entries.
// Nothing refers to the last anchor yet: the caller appends the use.
inline std::string MergeBombAnchors(int levels = 9, int refs = 10) {
  std::string text = "a0: &a0 {k: v}\n";
  for (int level = 1; level <= levels; ++level) {
    const std::string prev = "*a" + std::to_string(level - 1);
    text += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " {<<: [";
    for (int i = 0; i < refs; ++i) text += (i ? ", " : "") + prev;
    text += "]}\n";
  }
  return text;
}

}  // namespace cindral::testsupport
