// The reader of Maven projects: the project document (pom.xml), artifact
// identities, version texts, property tables with placeholder substitution
// and inheritance, and the reader that walks a project with its parents,
// modules and the local repository's project files offline.
#pragma once

#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "depparser/types/types.h"
#include "pkg/errs/error.h"

namespace cindral::depparser::java::pom {

// A property table: name to value.
using properties = std::map<std::string, std::string>;

struct pomParent {
  std::string GroupId;
  std::string ArtifactId;
  std::string Version;
  std::string RelativePath;
};

struct pomLicense {
  std::string Name;
};

struct pomExclusion {
  std::string GroupID;
  std::string ArtifactID;
};

struct pomDependency {
  std::string GroupID;
  std::string ArtifactID;
  std::string Version;
  std::string Scope;
  bool Optional = false;
  std::vector<pomExclusion> Exclusions;
};

struct pomRepository {
  std::string ID;
  std::string Name;
  std::string URL;
  std::string ReleasesEnabled;
  std::string SnapshotsEnabled;
};

// The fields of a project document that are read.
struct pomXML {
  pomParent Parent;
  std::string GroupId;
  std::string ArtifactId;
  std::string Version;
  std::vector<pomLicense> Licenses;
  std::vector<std::string> Modules;
  std::optional<properties> Properties;  // absent without a properties element
  std::vector<pomDependency> DependencyManagement;
  std::vector<pomDependency> Dependencies;
  std::vector<pomRepository> Repositories;
};

struct version {
  std::string ver;
  bool hard = false;  // written in square brackets
  const std::string& String() const { return ver; }
};


struct artifact {
  std::string GroupID;
  std::string ArtifactID;
  version Version;
  std::vector<std::string> Licenses;
  std::optional<std::set<std::string>> Exclusions;  // "group:artifact" keys, "*" for any part
  bool Module = false;
  bool Root = false;

  std::string Name() const;    // group:artifact
  std::string String() const;  // group:artifact:version
  bool IsEmpty() const;        // group, artifact or version text empty
  std::string JoinLicenses() const;
  std::vector<pomLicense> ToPOMLicenses() const;
};

// A parsed document and the file it came from ("" for none).
struct pom {
  std::optional<pomXML> content;
  std::string filePath;

  // The document's own artifact against its Properties.
  struct artifact artifact() const;
  // Its property table: the project's fields under their names and with the
  // "project." prefix, written over its own properties.
  properties propertyTable();
  // The same table moved out of the document, self set to the document's
  // artifact against it first; for a document used once.
  properties takePropertyTable(struct artifact& self);
};

// A text in square brackets is hard and loses its brackets; a range (any of
// ",()[]" left) has no version text.
version newVersion(std::string_view text);

// Decodes one project document; declared encodings other than UTF-8 are
// converted first. No DTD is read and no entity expanded. Failure: "xml
// decode error: %w".
errs::Result<pomXML> parsePom(std::istream& in);
errs::Result<pomXML> parsePomText(std::string text);

// The localRepository text of a Maven settings file (root element's name not
// looked at); "" when the file cannot be read or decoded.
std::string readLocalRepository(const std::string& settings_path);

// An artifact whose texts have their placeholders substituted against props
// (null: none) and whose version is normalised.
artifact newArtifact(const std::string& group, const std::string& artifact_id, const std::string& ver,
                     std::vector<std::string> licenses, const properties* props);

// Placeholder expansion stops past this nesting or this result size; the
// placeholder then becomes empty and one warning names it.
inline constexpr int kMaxPlaceholderDepth = 64;
inline constexpr std::size_t kMaxPlaceholderResult = 1 << 20;

// Documents analysed within one another (parent and import chains): a chain
// far longer than any real project's ends in the error "parent or import
// chain too deep: more than 256 documents", not at the end of the stack.
inline constexpr int kMaxDocumentChain = 256;

// text with its "${name}" placeholders substituted from props ("env.X" from
// the environment); chain holds the property values being expanded on the
// way here (empty for outside callers). A loop gives the warning "Lopped
// properties were detected: %s%s" and an empty text.
std::string evaluateVariable(const std::string& text, const properties* props, std::vector<std::string> chain = {});

// evaluateVariable for texts expanded again and again against one table:
// a text whose expansion wrote no warning is expanded once and remembered;
// the others are expanded each time, so their warnings are written as often.
struct expansionMemo {
  const properties* props = nullptr;
  std::unordered_map<std::string, std::string> done;
};
std::string evaluateVariable(const std::string& text, expansionMemo& memo);

// The analysis of one project document.
struct analysisResult {
  std::string filePath;
  ::cindral::depparser::java::pom::artifact artifact;
  std::vector<::cindral::depparser::java::pom::artifact> dependencies;
  std::vector<pomDependency> dependencyManagement;
  std::optional<java::pom::properties> properties;
  std::vector<std::string> modules;
  bool managedResolved = false;  // its managed list was resolved for its own dependencies
};

// Applies the parent's property table (in a copy), group, licences and
// version to doc.
void inherit(pom& doc, const analysisResult& parent);

struct options {
  bool offline = false;
  std::vector<std::string> remoteRepos = {"https://repo.maven.apache.org/maven2/"};
  bool onlyTestDeps = false;
};
using option = void (*)(options&, bool);
struct Option {
  option apply;
  bool value;
};
Option WithOffline(bool offline);
Option WithOnlyTestDeps(bool only);

class documentLoader;

// The reader of one root project file, used for one Parse.
class parser {
 public:
  parser(const std::string& path, const std::vector<Option>& opts);
  ~parser();

  // The libraries and dependency records of the project read from in (the
  // root file's content; relative paths are taken from the path given).
  errs::Result<types::ParseResult> Parse(std::istream& in);

  // The property table of the project analysed under group:artifact:version
  // (placeholders there expand from the environment only); null when none.
  const properties* GetProperties(const std::string& group, const std::string& artifact_id,
                                  const std::string& ver) const;

  // The default repositories and those the analysed documents declared, each once.
  const std::vector<std::string>& remoteRepositories() const { return remoteRepositories_; }
  const std::string& localRepository() const { return localRepository_; }
  const std::string& rootPath() const { return rootPath_; }

  // Used by the walk; public for the tests of its parts.
  pomDependency Resolve(const pomDependency& dep, const properties* props, const std::vector<pomDependency>& managed,
                        const std::vector<pomDependency>& root_managed) const;

 private:
  using resultPtr = std::shared_ptr<const analysisResult>;
  struct walkOutput {
    std::vector<types::Library> libs;
    std::vector<types::Dependency> deps;
  };

  // real: the document's real path when the caller has it.
  errs::Result<resultPtr> analyze(pom doc, const std::optional<std::set<std::string>>& exclusions,
                                  const std::vector<pomDependency>& root_managed, std::string real = "");
  errs::Result<resultPtr> parseParent(const pom& doc);
  errs::Result<resultPtr> resolve(const artifact& a, const std::vector<pomDependency>& root_managed);
  // Resolve with the texts expanded through memo (against memo.props).
  pomDependency Resolve(const pomDependency& dep, expansionMemo& memo, const std::vector<pomDependency>& managed,
                        const std::vector<pomDependency>& root_managed) const;
  std::vector<pomDependency> resolveDepManagement(expansionMemo& memo, const std::vector<pomDependency>& managed);
  errs::Result<walkOutput> parseRoot(artifact root, const std::string& real_path);
  // The document at path (a folder means its pom.xml); null content when the
  // path leads back to a document being analysed.
  errs::Result<pom> openRelativePom(const std::string& from_file, const std::string& rel, std::string* real);
  errs::Result<pom> loadPOMFromLocalRepository(const std::string& group, const std::string& artifact_id,
                                               const std::string& ver, std::string* real);
  // The local repository's document; else the not-found error (offline: the
  // remote step is skipped).
  errs::Result<pom> tryRepository(const std::string& group, const std::string& artifact_id, const std::string& ver,
                                  std::string* real);
  bool scopeSkipped(const std::string& scope) const;
  int chainDepth_ = 0;  // documents being analysed within one another
  static constexpr std::size_t kModulesAhead = 32;  // module documents read ahead of the walk
  // Asks the loader ahead for the repository documents of the artifacts the
  // walk has queued and not yet resolved.
  void prefetchRepository(const std::vector<artifact>& artifacts);
  std::string repositoryFile(const std::string& group, const std::string& artifact_id, const std::string& ver) const;

  std::string rootPath_;
  std::unordered_map<std::string, resultPtr> cache_;
  std::string localRepository_;
  std::string repositoryBase_;  // localRepository_ cleaned; "" when paths under it need cleaning each
  std::vector<std::string> remoteRepositories_;
  std::unordered_set<std::string> knownRepositories_;
  bool offline_ = false;
  bool onlyTestDeps_ = false;
  // Real paths of the documents under analysis and of the projects being
  // walked, so a chain that comes back to one of them ends.
  std::unordered_set<std::string> analysing_;
  std::unordered_set<std::string> walking_;
  std::unordered_map<std::string, std::string> modulePaths_;  // module full form to real path
  std::unique_ptr<documentLoader> loader_;
  std::unordered_set<std::string> prefetched_;  // full forms asked of the loader once
};

std::unique_ptr<parser> newPomParser(const std::string& path, const std::vector<Option>& opts = {});

}  // namespace cindral::depparser::java::pom
