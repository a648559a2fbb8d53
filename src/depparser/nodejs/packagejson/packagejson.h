// The reader of a Node.js package.json: the package's own library, its
// dependency tables, engines and workspaces.
#pragma once

#include <istream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "depparser/types/types.h"

namespace cindral::depparser::nodejs::packagejson {

using Table = std::optional<std::map<std::string, std::string>>;  // absent when missing or null

struct Package {
  types::Library Library;  // ID, Name, Version and License filled
  Table Dependencies;
  Table OptionalDependencies;
  Table DevDependencies;
  Table Engines;
  std::optional<std::vector<std::string>> Workspaces;
};

class Parser {
 public:
  // Decodes the first JSON value of in; what follows it is not read. A
  // malformed document or a member of the wrong JSON type gives
  // "JSON decode error: %w".
  errs::Result<Package> Parse(std::istream& in) const;
};

}  // namespace cindral::depparser::nodejs::packagejson
