// Records shared by the dependency-file readers.
#pragma once

#include <istream>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errs/error.h"

namespace cindral::depparser::types {

struct ExternalRef {
  std::string Type;
  std::string URL;
};

struct Location {
  int StartLine = 0;
  int EndLine = 0;
};

// One library found by a reader; each reader says which fields it fills.
struct Library {
  std::string ID;
  std::string Name;
  std::string Version;
  bool Dev = false;
  bool Indirect = false;
  std::string License;
  std::vector<ExternalRef> ExternalReferences;
  std::vector<Location> Locations;
  std::string FilePath;
};

// One artifact and its direct dependencies.
struct Dependency {
  std::string ID;
  bool Root = false;
  std::vector<std::string> DependsOn;
};

struct ParseResult {
  std::vector<Library> Libraries;
  std::vector<Dependency> Dependencies;
};

// The ordering of library lists: by ID, then Name, then Version, each
// compared bytewise.
struct Libraries {
  bool operator()(const Library& a, const Library& b) const {
    if (a.ID != b.ID) return a.ID < b.ID;
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.Version < b.Version;
  }
};

// The ordering of dependency lists: by ID.
struct Dependencies {
  bool operator()(const Dependency& a, const Dependency& b) const { return a.ID < b.ID; }
};

// The common reader interface: one stream in, libraries and dependencies out.
class Parser {
 public:
  virtual ~Parser() = default;
  virtual errs::Result<ParseResult> Parse(std::istream& in) const = 0;
};

}  // namespace cindral::depparser::types
