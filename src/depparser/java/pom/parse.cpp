/*
 * Reads a Maven project document and walks its dependency graph into libraries and dependency
 * records. Parse analyses the root document. analyze merges each document with its parent, which
 * parseParent finds by relative path or in the local repository; it also merges managed entries,
 * expands properties and resolves imports through resolveDepManagement. Every result is cached in
 * cache_ by artifact string. parseRoot then walks breadth-first from the root, resolving queued
 * artifacts and recursing into modules, while the documentLoader reads documents ahead. The
 * analysing_ and walking_ sets, held through inUse guards, and the chainDepth_ counter stop cycles
 * and unbounded nesting of parents and imports.
 */
#include <deque>
#include <filesystem>
#include <sstream>
#include <utility>

#include "depparser/java/pom/pom.h"
#include "depparser/java/pom/loader.h"
#include "depparser/log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/text.h"
#include "pkg/utils/utils.h"
#include "platform/platform_info.h"

namespace cindral::depparser::java::pom {

namespace {

namespace fs = std::filesystem;

std::string DirOf(const std::string& file) {
  // A bare file name has an empty parent, which becomes "." so later joins stay relative to the
  // working folder.
  std::string dir = fs::path(file).parent_path().string();
  return dir.empty() ? "." : dir;
}

errs::error Wrapf(std::string_view format, const std::string& what, const errs::error& cause) {
  return errs::Wrap(gofmt::Sprintf(format, what, cause), cause);
}
errs::error Wrapf(std::string_view format, const errs::error& cause) {
  return errs::Wrap(gofmt::Sprintf(format, cause), cause);
}

// A chain of documents past the bound fails every analysis on it: the error
// goes up the chain as it is, rather than wrapped once per document.
const errs::error& ErrChainTooDeep() {
  static const errs::error err = errs::New(
      gofmt::Sprintf("parent or import chain too deep: more than %d documents", kMaxDocumentChain));
  return err;
}
errs::error WrapOnce(std::string_view format, const errs::error& cause) {
  // The error is compared by identity with the one shared error, so it passes up unchanged through
  // every level.
  if (cause == ErrChainTooDeep()) return cause;
  return Wrapf(format, cause);
}

// Managed entries merged: the first entry of each name stays.
std::vector<pomDependency> mergeDependencyManagements(const std::vector<pomDependency>& first,
                                                      const std::vector<pomDependency>& second) {
  std::vector<pomDependency> out;
  out.reserve(first.size() + second.size());
  std::unordered_set<std::string> names;
  for (const auto* list : {&first, &second}) {
    for (const auto& d : *list) {
      // Entries are keyed by group:artifact as written, so order decides. For example, first {a:b
      // 1.0} and second {a:b 2.0, c:d 3.0} give {a:b 1.0, c:d 3.0}; a repeat within first is
      // dropped too.
      if (names.insert(d.GroupID + ":" + d.ArtifactID).second) out.push_back(d);
    }
  }
  return out;
}

artifact ToArtifact(const pomDependency& dep, const std::optional<std::set<std::string>>& exclusions) {
  artifact a;
  a.GroupID = dep.GroupID;
  a.ArtifactID = dep.ArtifactID;
  a.Version = newVersion(dep.Version);
  // Each dependency gets its own set, so one dependency's exclusions stay in
  // its own subtree.
  a.Exclusions = exclusions ? *exclusions : std::set<std::string>{};
  // Example: inherited {"x:y"} and a dependency excluding z:w give {"x:y", "z:w"} for this
  // artifact alone.
  for (const auto& e : dep.Exclusions) a.Exclusions->insert(e.GroupID + ":" + e.ArtifactID);
  return a;
}

bool excludeDep(const std::set<std::string>& exclusions, const artifact& a) {
  // An exact group:artifact entry is found without scanning.
  if (exclusions.contains(a.Name())) return true;
  for (const auto& key : exclusions) {
    std::size_t colon = key.find(':');
    // An entry without a colon cannot act as a pattern.
    if (colon == std::string::npos) continue;
    std::string_view group = std::string_view(key).substr(0, colon);
    std::string_view rest = std::string_view(key).substr(colon + 1);
    // Only the text up to a further colon is the artifact, so "g:a:jar" matches g:a.
    std::string_view id = rest.substr(0, rest.find(':'));
    // An asterisk stands for any group or artifact: "*:*" excludes everything, and "org.x:*"
    // excludes every artifact of org.x.
    if ((group == a.GroupID || group == "*") && (id == a.ArtifactID || id == "*")) return true;
  }
  return false;
}

// True when group + ":" + artifact of m is name, nothing put together.
bool HasName(const pomDependency& m, std::string_view name) {
  // Example: group "a.b", artifact "c" and name "a.b:c" have lengths 3 + 1 + 1 = 5, which agree.
  // The prefix and suffix match, and index 3 is the colon.
  return m.GroupID.size() + 1 + m.ArtifactID.size() == name.size() && name.starts_with(m.GroupID) &&
         name[m.GroupID.size()] == ':' && name.ends_with(m.ArtifactID);
}

// A dependency with its texts expanded by eval and the gaps filled from the
// managed lists (the root's overriding).
template <class Eval>
pomDependency ResolveWith(const pomDependency& dep, Eval eval, const std::vector<pomDependency>& managed,
                          const std::vector<pomDependency>& root_managed) {
  pomDependency r;
  r.GroupID = eval(dep.GroupID);
  r.ArtifactID = eval(dep.ArtifactID);
  r.Version = eval(dep.Version);
  r.Scope = eval(dep.Scope);
  r.Optional = dep.Optional;
  r.Exclusions = dep.Exclusions;

  // Matching uses the texts as written.
  const std::string name = dep.GroupID + ":" + dep.ArtifactID;
  // Only the first entry in a list with the name counts.
  auto find = [&](const std::vector<pomDependency>& list) -> const pomDependency* {
    for (const auto& m : list) {
      if (HasName(m, name)) return &m;
    }
    return nullptr;
  };
  // A root entry overrides each field it sets, even ones the dependency states itself; Optional
  // can only be turned on.
  if (const pomDependency* m = find(root_managed)) {
    if (!m->Version.empty()) r.Version = eval(m->Version);
    if (!m->Scope.empty()) r.Scope = eval(m->Scope);
    if (m->Optional) r.Optional = true;
    if (!m->Exclusions.empty()) r.Exclusions = m->Exclusions;
  } else if (const pomDependency* m = find(managed)) {
    if (r.Version.empty()) r.Version = eval(m->Version);
    if (r.Scope.empty()) r.Scope = eval(m->Scope);
    if (!r.Optional) r.Optional = m->Optional;
    if (r.Exclusions.empty()) r.Exclusions = m->Exclusions;
  }
  return r;
}

// Marks a path as in use for as long as the guard lives.
class inUse {
 public:
  inUse(std::unordered_set<std::string>& set, std::string key) : set_(set), key_(std::move(key)) {
    // An empty key marks nothing. A key already present is not added, so when this guard ends it
    // leaves the earlier holder's mark in place.
    added_ = !key_.empty() && set_.insert(key_).second;
  }
  ~inUse() {
    if (added_) set_.erase(key_);
  }
  inUse(const inUse&) = delete;
  inUse& operator=(const inUse&) = delete;

 private:
  std::unordered_set<std::string>& set_;
  std::string key_;
  bool added_ = false;
};

}  // namespace

parser::parser(const std::string& path, const std::vector<Option>& opts)
    : loader_(std::make_unique<documentLoader>()) {
  options o;
  // Each option writes its own value into o through its apply function.
  for (const auto& opt : opts) opt.apply(o, opt.value);
  rootPath_ = JoinPath({path});
  offline_ = o.offline;
  onlyTestDeps_ = o.onlyTestDeps;
  for (const auto& repo : o.remoteRepos) {
    // Repositories keep their first-given order; knownRepositories_ drops repeats, here and in
    // analyze.
    if (knownRepositories_.insert(repo).second) remoteRepositories_.push_back(repo);
  }

  const char* home = std::getenv("HOME");
  const char* mavenHome = std::getenv("MAVEN_HOME");
  // The local repository comes from ~/.m2/settings.xml, else $MAVEN_HOME/conf/settings.xml, else
  // .m2/repository under the user's home.
  localRepository_ = readLocalRepository(JoinPath({home ? home : "", ".m2", "settings.xml"}));
  if (localRepository_.empty()) {
    localRepository_ = readLocalRepository(JoinPath({mavenHome ? mavenHome : "", "conf", "settings.xml"}));
  }
  if (localRepository_.empty()) localRepository_ = JoinPath({platform::UserHomeDir(), ".m2", "repository"});
  // Example: "/home/u/.m2/repository/" becomes "/home/u/.m2/repository"; a lone "/" is kept.
  repositoryBase_ = fs::path(localRepository_).lexically_normal().string();
  while (repositoryBase_.size() > 1 && repositoryBase_.back() == '/') repositoryBase_.pop_back();
  // A base of "." or ".." turns off the direct path in repositoryFile, which then joins and cleans
  // every path.
  if (repositoryBase_ == "." || repositoryBase_ == "..") repositoryBase_.clear();
}

parser::~parser() = default;

std::unique_ptr<parser> newPomParser(const std::string& path, const std::vector<Option>& opts) {
  return std::make_unique<parser>(path, opts);
}

bool parser::scopeSkipped(const std::string& scope) const {
  // With onlyTestDeps_, every scope but "test" is skipped, the empty scope included. Otherwise
  // empty, "compile" and "test" are kept, and scopes such as "runtime", "provided" or "import" are
  // skipped.
  if (onlyTestDeps_) return scope != "test";
  return !(scope.empty() || scope == "compile" || scope == "test");
}

errs::Result<types::ParseResult> parser::Parse(std::istream& in) {
  auto doc = parsePom(in);
  if (!doc) return errs::Fail(Wrapf("failed to parse POM: %w", doc.error()));
  // The root has no inherited exclusions and no root-managed list to apply.
  auto result = analyze(pom{std::move(*doc), rootPath_}, std::nullopt, {});
  if (!result) return errs::Fail(Wrapf("analyze error (%s): %w", rootPath_, result.error()));
  // The walk finds the root's analysis here instead of looking for it in the repository.
  cache_[(*result)->artifact.String()] = *result;
  // The real path marks the root as being walked, so a module that leads back to it is skipped.
  auto walked = parseRoot((*result)->artifact, loader_->RealPaths().Of(rootPath_));
  if (!walked) return errs::Fail(walked.error());
  return types::ParseResult{std::move(walked->libs), std::move(walked->deps)};
}

const properties* parser::GetProperties(const std::string& group, const std::string& artifact_id,
                                        const std::string& ver) const {
  // The lookup uses the string of the plain coordinates; the pointer lives as long as the cached
  // result.
  auto it = cache_.find(newArtifact(group, artifact_id, ver, {}, nullptr).String());
  if (it == cache_.end() || !it->second->properties) return nullptr;
  return &*it->second->properties;
}

errs::Result<parser::resultPtr> parser::analyze(pom doc, const std::optional<std::set<std::string>>& exclusions,
                                                const std::vector<pomDependency>& root_managed, std::string real) {
  // A document with no content, such as a parent or dependency that was not found, gives an empty
  // result.
  if (!doc.content) return std::make_shared<const analysisResult>();
  // Parents and imports are analysed within their child's analysis: a chain
  // of documents nests calls, so its length is bounded before the stack is.
  if (chainDepth_ >= kMaxDocumentChain) return errs::Fail(ErrChainTooDeep());
  // chainLink keeps chainDepth_ equal to the number of analyze calls on the stack, on every return
  // path.
  struct chainLink {
    int& depth;
    explicit chainLink(int& d) : depth(++d) {}
    ~chainLink() { --depth; }
  } link(chainDepth_);
  // The real path, not the written one, marks the document, so two spellings of one file are
  // caught as the same.
  if (real.empty() && !doc.filePath.empty()) real = loader_->RealPaths().Of(doc.filePath);
  inUse active(analysing_, std::move(real));
  pomXML& content = *doc.content;

  for (const auto& repo : content.Repositories) {
    // Repositories whose releases are disabled are not added.
    if (repo.ReleasesEnabled == "false") continue;
    if (knownRepositories_.insert(repo.URL).second) remoteRepositories_.push_back(repo.URL);
  }

  auto parent = parseParent(doc);
  if (!parent) return errs::Fail(WrapOnce("parent error: %w", parent.error()));
  const analysisResult& up = **parent;

  inherit(doc, up);
  auto result = std::make_shared<analysisResult>();
  properties props = doc.takePropertyTable(result->artifact);
  expansionMemo memo{&props, {}};

  // The document's own managed entries come first and so win over the parent's.
  std::vector<pomDependency> managed = mergeDependencyManagements(content.DependencyManagement, up.dependencyManagement);

  std::vector<artifact> own;
  // The managed list is expanded only when there are dependencies to apply it to. managedResolved
  // tells parseRoot whether that work, with its imports and log lines, was done.
  if (!content.Dependencies.empty()) {
    std::vector<pomDependency> resolvedManaged = resolveDepManagement(memo, managed);
    result->managedResolved = true;
    for (const auto& dep : content.Dependencies) {
      pomDependency r = Resolve(dep, memo, resolvedManaged, root_managed);
      // Optional dependencies and skipped scopes are not followed.
      if (scopeSkipped(r.Scope) || r.Optional) continue;
      own.push_back(ToArtifact(r, exclusions));
    }
  }

  // The parent's first, then the document's own; the first of each name stays.
  std::unordered_set<std::string> names;
  auto keep = [&](const artifact& a) {
    // The inherited exclusions also filter the parent's dependencies. Because the parent's come
    // first, a parent's dependency shadows the document's own of the same group:artifact.
    return !(exclusions && excludeDep(*exclusions, a)) && names.insert(a.Name()).second;
  };
  result->dependencies.reserve(up.dependencies.size() + own.size());
  for (const auto& a : up.dependencies) {
    if (keep(a)) result->dependencies.push_back(a);
  }
  for (auto& a : own) {
    if (keep(a)) result->dependencies.push_back(std::move(a));
  }
  result->filePath = doc.filePath;
  result->dependencyManagement = std::move(managed);
  result->properties = std::move(props);
  result->modules = content.Modules;
  return resultPtr(std::move(result));
}

errs::Result<pom> parser::openRelativePom(const std::string& from_file, const std::string& rel, std::string* real) {
  // folder is true, so a relative path naming a folder means its pom.xml.
  loadedDocument got = loader_->Take(JoinPath({DirOf(from_file), rel}), true);
  if (real) *real = std::move(got.real);
  return std::move(got.doc);
}

std::string parser::repositoryFile(const std::string& group, const std::string& artifact_id,
                                   const std::string& ver) const {
  std::vector<std::string> folders = ::cindral::utils::Split(group, '.');
  // Plain names under a cleaned base need no cleaning of their own: the
  // common case, put together directly.
  auto plain = [](std::string_view part) {
    return !part.empty() && part != "." && part != ".." && part.find_first_of("/\\") == std::string_view::npos;
  };
  // Example: base "/home/u/.m2/repository", group "org.example", artifact "lib" and version "1.0"
  // give "/home/u/.m2/repository/org/example/lib/1.0/lib-1.0.pom". A part that is empty, ".", ".."
  // or holds a slash takes the joined and cleaned path below.
  bool direct = !repositoryBase_.empty() && plain(artifact_id) && plain(ver);
  for (const auto& part : folders) direct = direct && plain(part);
  if (direct) {
    std::string out = repositoryBase_;
    // A base of "/" already ends in its slash.
    if (out != "/") out += '/';
    for (const auto& part : folders) (out += part) += '/';
    return out + artifact_id + "/" + ver + "/" + artifact_id + "-" + ver + ".pom";
  }
  fs::path path(localRepository_);
  for (const auto& part : folders) path /= part;
  path /= artifact_id;
  path /= ver;
  path /= artifact_id + "-" + ver + ".pom";
  return path.lexically_normal().string();
}

errs::Result<pom> parser::loadPOMFromLocalRepository(const std::string& group, const std::string& artifact_id,
                                                     const std::string& ver, std::string* real) {
  // This is the same string prefetchRepository asks for, so the loader finds the entry it read
  // ahead.
  loadedDocument got = loader_->Take(repositoryFile(group, artifact_id, ver), false);
  if (real) *real = std::move(got.real);
  return std::move(got.doc);
}

void parser::prefetchRepository(const std::vector<artifact>& artifacts) {
  for (const auto& a : artifacts) {
    std::string key = a.String();
    // prefetched_ is never cleared, so each artifact string is asked for at most once per parser;
    // cached artifacts need no document.
    if (cache_.contains(key) || !prefetched_.insert(std::move(key)).second) continue;
    loader_->Prefetch(repositoryFile(a.GroupID, a.ArtifactID, a.Version.ver), false);
  }
}

errs::Result<pom> parser::tryRepository(const std::string& group, const std::string& artifact_id,
                                        const std::string& ver, std::string* real) {
  auto local = loadPOMFromLocalRepository(group, artifact_id, ver, real);
  if (local) return local;
  // The program always reads offline; fetching from a remote repository is
  // not part of this reader, so both ways end here.
  if (offline_) log::Debugf("Fetching the remote pom.xml is skipped");
  // The error wraps the failure of the local read.
  return errs::Fail(errs::Wrap(
      gofmt::Sprintf("%s:%s:%s was not found in local/remote repositories", group, artifact_id, ver), local.error()));
}

errs::Result<parser::resultPtr> parser::parseParent(const pom& doc) {
  const pomParent& p = doc.content->Parent;
  artifact target = newArtifact(p.GroupId, p.ArtifactId, p.Version, {}, nullptr);
  // A version that is a whole placeholder, such as "${revision}", counts as a declared parent even
  // when the coordinates are empty.
  bool placeholder = p.Version.starts_with("${") && p.Version.ends_with("}");
  if (target.IsEmpty() && !placeholder) return std::make_shared<const analysisResult>();

  const std::string key = target.String();
  log::Debugf("Start parent: %s", key);
  struct exitLine {
    const std::string& key;
    // This line is logged on every return, cached or not.
    ~exitLine() { log::Debugf("Exit parent: %s", key); }
  } exit{key};

  // A parent analysed before is reused, including one found missing.
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;

  auto noParent = [&](const std::string& path) {
    log::Debugf("parent %s at %s leads back to a POM being analysed: taken as no parent", key, path);
    return std::make_shared<const analysisResult>();
  };

  // The relative path, then ../pom.xml: the candidate is analysed and taken
  // when its group, artifact or version matches the declared parent.
  std::vector<errs::error> failures;
  resultPtr found;
  std::vector<std::string> relatives;
  if (!p.RelativePath.empty()) relatives.push_back(p.RelativePath);
  // A set relativePath is tried before ../pom.xml; without one, only ../pom.xml is tried.
  relatives.push_back("../pom.xml");
  for (const auto& rel : relatives) {
    std::string real;
    auto candidate = openRelativePom(doc.filePath, rel, &real);
    if (!candidate) {
      failures.push_back(candidate.error());
      continue;
    }
    // A candidate already being analysed would recurse forever. It ends the search as no parent,
    // without trying the repository, and the result is not cached.
    if (analysing_.contains(real)) return noParent(real);
    auto analysed = analyze(std::move(*candidate), std::nullopt, {}, real);
    if (!analysed) return errs::Fail(WrapOnce("analyze error: %w", analysed.error()));
    const artifact& got = (*analysed)->artifact;
    // One of group, artifact or version agreeing is enough to take the candidate.
    if (got.GroupID == target.GroupID || got.ArtifactID == target.ArtifactID ||
        got.Version.ver == target.Version.ver) {
      found = *analysed;
      break;
    }
    failures.push_back(errs::New("'parent.relativePath' points at wrong local POM"));
  }
  if (!found) {
    std::string real;
    auto fromRepo = tryRepository(target.GroupID, target.ArtifactID, target.Version.ver, &real);
    pom none;
    if (fromRepo) {
      if (analysing_.contains(real)) return noParent(real);
      none = std::move(*fromRepo);
    } else {
      failures.push_back(fromRepo.error());
      std::string joined;
      for (const auto& f : failures) joined += (joined.empty() ? "" : "\n") + f.Text();
      log::Debugf("parent POM not found: %s", joined);
    }
    // When the repository has nothing either, the empty pom analyses to an empty result. That
    // result is cached, so the search and its log lines happen once per parent.
    auto analysed = analyze(std::move(none), std::nullopt, {}, real);
    if (!analysed) return errs::Fail(WrapOnce("analyze error: %w", analysed.error()));
    found = *analysed;
  }
  cache_[key] = found;
  return found;
}

errs::Result<parser::resultPtr> parser::resolve(const artifact& a, const std::vector<pomDependency>& root_managed) {
  const std::string key = a.String();
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  log::Debugf("Resolving %s:%s:%s...", a.GroupID, a.ArtifactID, a.Version.ver);
  std::string real;
  auto doc = tryRepository(a.GroupID, a.ArtifactID, a.Version.ver, &real);
  pom found;
  // A missing or cyclic document still goes through analyze as an empty pom. Its empty result is
  // cached, so the artifact is not looked for again.
  if (!doc) {
    log::Debugf("%v", doc.error());
  } else if (analysing_.contains(real)) {
    // An import chain that comes back to a document being analysed.
    log::Debugf("%s at %s leads back to a POM being analysed: taken as absent", key, real);
  } else {
    found = std::move(*doc);
  }
  // The artifact's exclusions and the root's managed list shape the dependencies found in this
  // analysis.
  auto result = analyze(std::move(found), a.Exclusions, root_managed, real);
  if (!result) return errs::Fail(WrapOnce("analyze error: %w", result.error()));
  cache_[key] = *result;
  return *result;
}

pomDependency parser::Resolve(const pomDependency& dep, const properties* props,
                              const std::vector<pomDependency>& managed,
                              const std::vector<pomDependency>& root_managed) const {
  // Variables are expanded against props on every call.
  return ResolveWith(dep, [&](const std::string& text) { return evaluateVariable(text, props); }, managed,
                     root_managed);
}

pomDependency parser::Resolve(const pomDependency& dep, expansionMemo& memo, const std::vector<pomDependency>& managed,
                              const std::vector<pomDependency>& root_managed) const {
  // The memo keeps expansions for reuse across one document's entries.
  return ResolveWith(dep, [&](const std::string& text) { return evaluateVariable(text, memo); }, managed,
                     root_managed);
}

std::vector<pomDependency> parser::resolveDepManagement(expansionMemo& memo,
                                                        const std::vector<pomDependency>& managed) {
  std::vector<pomDependency> out;
  std::vector<const pomDependency*> imports;
  for (const auto& m : managed) {
    // Import entries wait until every plain entry is in out. So the document's plain entries win
    // over imported ones, and an earlier import wins over a later one.
    if (m.Scope == "import") imports.push_back(&m);
    else out.push_back(Resolve(m, memo, {}, {}));
  }
  for (const pomDependency* imp : imports) {
    // The import's own coordinates are expanded with this document's properties before lookup.
    artifact a = newArtifact(imp->GroupID, imp->ArtifactID, imp->Version, {}, memo.props);
    auto result = resolve(a, {});
    // An import that cannot be resolved is passed over.
    if (!result) continue;
    // Imported entries are expanded with the imported document's own properties.
    expansionMemo own{(*result)->properties ? &*(*result)->properties : nullptr, {}};
    std::vector<pomDependency> imported;
    for (const auto& m : (*result)->dependencyManagement) imported.push_back(Resolve(m, own, {}, {}));
    out = mergeDependencyManagements(out, imported);
  }
  return out;
}

errs::Result<parser::walkOutput> parser::parseRoot(artifact root, const std::string& real_path) {
  root.Root = true;
  root.Module = false;
  // An empty real_path marks nothing.
  inUse walking(walking_, real_path);

  std::deque<artifact> queue;
  queue.push_back(std::move(root));
  std::unordered_map<std::string, std::size_t> keptAt;  // name to its index in kept
  std::vector<artifact> kept;
  std::unordered_set<std::string> walkedIncomplete;  // keys of artifacts walked that are not kept
  walkOutput out;
  std::vector<types::Library> moduleLibs;
  std::vector<pomDependency> rootManaged;
  // The root whose managed list is still to be resolved. When its analysis
  // resolved the same list already (imports cached, warnings written), that
  // waits for the first artifact the walk has not resolved before: only
  // those read the list.
  resultPtr rootPending;
  auto resolveRootManaged = [&] {
    expansionMemo memo{rootPending->properties ? &*rootPending->properties : nullptr, {}};
    rootManaged = resolveDepManagement(memo, rootPending->dependencyManagement);
    rootPending = nullptr;
  };

  while (!queue.empty()) {
    artifact a = std::move(queue.front());
    queue.pop_front();

    // A module is walked as a root of its own. Its libraries go before this walk's, and its
    // records join this walk's in order.
    if (a.Module) {
      auto it = modulePaths_.find(a.String());
      auto sub = parseRoot(a, it == modulePaths_.end() ? "" : it->second);
      if (!sub) return errs::Fail(sub.error());
      for (auto& l : sub->libs) moduleLibs.push_back(std::move(l));
      for (auto& d : sub->deps) out.deps.push_back(std::move(d));
      continue;
    }

    const std::string name = a.Name();
    if (auto it = keptAt.find(name); it != keptAt.end()) {
      // A name already kept is walked again only when the new version is hard and the kept one is
      // not; the new artifact then replaces the old one in place below.
      if (kept[it->second].Version.hard || !a.Version.hard) continue;
    }
    // An artifact without full coordinates is never kept, so the check above
    // never stops it: one that depends on itself (a dependency whose version
    // expands to nothing, naming the project) would be walked for ever.
    if (a.IsEmpty() && !walkedIncomplete.insert(a.String()).second) continue;

    // Resolved for the first time here: only then are its dependencies
    // asked for ahead (a document met before asked for them already).
    std::string key = a.String();
    auto known = cache_.find(key);
    const bool fresh = known == cache_.end();
    // The deferred root list is resolved just before the first artifact whose analysis will read
    // it.
    if (rootPending && fresh) resolveRootManaged();
    // A cached analysis is used as it stands; rootManaged takes effect only on fresh analyses.
    auto result = fresh ? resolve(a, rootManaged) : errs::Result<resultPtr>(known->second);
    if (!result) return errs::Fail(Wrapf("resolve error (%s): %w", key, result.error()));
    const analysisResult& res = **result;

    if (a.Root) {
      rootPending = *result;
      // With no dependencies, the root's analysis never resolved its managed list, so it is
      // resolved now. Otherwise it waits for the first fresh artifact.
      if (!res.managedResolved) resolveRootManaged();
    }

    // The modules and the documents of what is queued are read ahead; they
    // are taken below and in later rounds, in the walk's own order. Modules
    // are asked for a few at a time, so their documents do not pile up.
    std::size_t asked = 0;
    auto askModules = [&](std::size_t upto) {
      for (; asked < std::min(upto, res.modules.size()); ++asked) {
        loader_->Prefetch(JoinPath({DirOf(res.filePath), res.modules[asked]}), true);
      }
    };
    for (std::size_t i = 0; i < res.modules.size(); ++i) {
      // At module i, modules up to i + kModulesAhead are asked for: at i = 0 the first
      // kModulesAhead go, then one more per module read.
      askModules(i + kModulesAhead);
      const std::string& module = res.modules[i];
      std::string real;
      auto doc = openRelativePom(res.filePath, module, &real);
      if (!doc) {
        log::Debugf("Unable to parse %q module: %s", res.filePath, Wrapf("unable to open the relative path: %w", doc.error()));
        continue;
      }
      // A module whose real path belongs to a project being walked up the module chain would
      // recurse into itself.
      if (walking_.contains(real)) {
        log::Debugf("Skipping %q module of %q: it leads back to a project being walked", module, res.filePath);
        continue;
      }
      auto analysed = analyze(std::move(*doc), std::nullopt, {}, real);
      if (!analysed) {
        log::Debugf("Unable to parse %q module: %s", res.filePath, Wrapf("analyze error: %w", analysed.error()));
        continue;
      }
      prefetchRepository((*analysed)->dependencies);
      artifact m = (*analysed)->artifact;
      m.Module = true;
      // The module's analysis is cached under its key, and its real path is kept, so its own walk
      // finds the analysis and marks itself as walking.
      cache_[m.String()] = *analysed;
      modulePaths_[m.String()] = real;
      queue.push_back(std::move(m));
    }
    // The dependencies of a cached result were asked for when it was first analysed.
    if (fresh) prefetchRepository(res.dependencies);
    for (const auto& d : res.dependencies) queue.push_back(d);

    if (!res.dependencies.empty()) {
      // Each walked artifact that has dependencies gets a record listing every dependency by its
      // full string.
      types::Dependency record;
      record.DependsOn.reserve(res.dependencies.size());
      record.ID = std::move(key);
      record.Root = a.Root;
      for (const auto& d : res.dependencies) record.DependsOn.push_back(d.String());
      out.deps.push_back(std::move(record));
    }

    // Artifacts without full coordinates are walked but never listed as libraries.
    if (!a.IsEmpty()) {
      if (auto it = keptAt.find(name); it != keptAt.end()) kept[it->second] = std::move(a);
      else {
        keptAt.emplace(name, kept.size());
        kept.push_back(std::move(a));
      }
    }
  }

  // Module libraries come first, then this walk's kept artifacts in first-seen order.
  out.libs = std::move(moduleLibs);
  for (const auto& a : kept) {
    types::Library lib;
    lib.Name = a.Name();
    lib.Version = a.Version.ver;
    lib.License = a.JoinLicenses();
    out.libs.push_back(std::move(lib));
  }
  return out;
}

}  // namespace cindral::depparser::java::pom
