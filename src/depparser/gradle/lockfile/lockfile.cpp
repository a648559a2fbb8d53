#include "depparser/gradle/lockfile/lockfile.h"

#include <string>
#include <utility>
#include <vector>

#include "depparser/utils/utils.h"
#include "pkg/utils/text.h"

namespace cindral::depparser::gradle::lockfile {

errs::Result<types::ParseResult> Parser::Parse(std::istream& in) const {
  std::vector<types::Library> libs;
  std::string line;
  while (in.good()) {
    line.clear();
    bool ended = false;  // the line had its line feed
    for (int c; (c = in.get()) != std::char_traits<char>::eof();) {
      if (c == '\n') {
        ended = true;
        break;
      }
      line.push_back(static_cast<char>(c));
      // No room left for the line feed: the line is too long, and it is not
      // read further.
      if (line.size() >= kMaxLine) break;
    }
    if (line.size() >= kMaxLine) break;
    if (!ended && line.empty()) break;

    std::string_view text = ::cindral::utils::TrimSpace(line);
    if (text.starts_with('#')) continue;
    auto parts = ::cindral::utils::Split(text, ':');
    if (parts.size() != 3) continue;
    types::Library lib;
    lib.Name = parts[0] + ":" + parts[1];
    lib.Version = parts[2].substr(0, parts[2].find('='));
    libs.push_back(std::move(lib));
  }
  return types::ParseResult{utils::UniqueLibraries(std::move(libs)), {}};
}

}  // namespace cindral::depparser::gradle::lockfile
