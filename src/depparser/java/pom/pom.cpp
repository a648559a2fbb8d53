#include "depparser/java/pom/pom.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <pugixml.hpp>

#include "depparser/log/log.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/text.h"
#include "pkg/utils/utils.h"
#include "pkg/utils/xml_strict.h"
#include "platform/charset.h"

namespace cindral::depparser::java::pom {

namespace {

namespace xml = ::cindral::utils;

// The character data directly inside node, nested elements left out.
std::string Text(const pugi::xml_node& node) {
  std::string out;
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
  }
  return out;
}

bool Is(const pugi::xml_node& node, std::string_view name) {
  return node.type() == pugi::node_element && xml::LocalName(node.name()) == name;
}

errs::error ParseBool(std::string_view text, bool& out) {
  text = ::cindral::utils::TrimSpace(text);
  if (text.empty() || text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
      text == "False") {
    out = false;
    return nullptr;
  }
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") {
    out = true;
    return nullptr;
  }
  return errs::New(gofmt::Sprintf("optional: %q is not a boolean", text));
}

errs::error DecodeDependencies(const pugi::xml_node& deps, std::vector<pomDependency>& out) {
  for (pugi::xml_node d : deps.children()) {
    if (!Is(d, "dependency")) continue;
    pomDependency dep;
    for (pugi::xml_node f : d.children()) {
      if (f.type() != pugi::node_element) continue;
      std::string_view name = xml::LocalName(f.name());
      if (name == "groupId") dep.GroupID = Text(f);
      else if (name == "artifactId") dep.ArtifactID = Text(f);
      else if (name == "version") dep.Version = Text(f);
      else if (name == "scope") dep.Scope = Text(f);
      else if (name == "optional") {
        if (auto err = ParseBool(Text(f), dep.Optional)) return err;
      } else if (name == "exclusions") {
        for (pugi::xml_node e : f.children()) {
          if (!Is(e, "exclusion")) continue;
          pomExclusion ex;
          for (pugi::xml_node g : e.children()) {
            if (Is(g, "groupId")) ex.GroupID = Text(g);
            else if (Is(g, "artifactId")) ex.ArtifactID = Text(g);
          }
          dep.Exclusions.push_back(std::move(ex));
        }
      }
    }
    out.push_back(std::move(dep));
  }
  return nullptr;
}

// The text of the "enabled" child of node.
std::string Enabled(const pugi::xml_node& node) {
  std::string out;
  for (pugi::xml_node c : node.children()) {
    if (Is(c, "enabled")) out = Text(c);
  }
  return out;
}

errs::error Decode(const pugi::xml_node& root, pomXML& doc) {
  for (pugi::xml_node n : root.children()) {
    if (n.type() != pugi::node_element) continue;
    std::string_view name = xml::LocalName(n.name());
    if (name == "parent") {
      for (pugi::xml_node f : n.children()) {
        if (Is(f, "groupId")) doc.Parent.GroupId = Text(f);
        else if (Is(f, "artifactId")) doc.Parent.ArtifactId = Text(f);
        else if (Is(f, "version")) doc.Parent.Version = Text(f);
        else if (Is(f, "relativePath")) doc.Parent.RelativePath = Text(f);
      }
    } else if (name == "groupId") {
      doc.GroupId = Text(n);
    } else if (name == "artifactId") {
      doc.ArtifactId = Text(n);
    } else if (name == "version") {
      doc.Version = Text(n);
    } else if (name == "licenses") {
      for (pugi::xml_node l : n.children()) {
        if (!Is(l, "license")) continue;
        pomLicense lic;
        for (pugi::xml_node f : l.children()) {
          if (Is(f, "name")) lic.Name = Text(f);
        }
        doc.Licenses.push_back(std::move(lic));
      }
    } else if (name == "modules") {
      for (pugi::xml_node m : n.children()) {
        if (Is(m, "module")) doc.Modules.push_back(Text(m));
      }
    } else if (name == "properties") {
      if (!doc.Properties) doc.Properties.emplace();
      for (pugi::xml_node p : n.children()) {
        if (p.type() == pugi::node_element) (*doc.Properties)[std::string(xml::LocalName(p.name()))] = Text(p);
      }
    } else if (name == "dependencyManagement") {
      for (pugi::xml_node d : n.children()) {
        if (!Is(d, "dependencies")) continue;
        if (auto err = DecodeDependencies(d, doc.DependencyManagement)) return err;
      }
    } else if (name == "dependencies") {
      if (auto err = DecodeDependencies(n, doc.Dependencies)) return err;
    } else if (name == "repositories") {
      for (pugi::xml_node r : n.children()) {
        if (!Is(r, "repository")) continue;
        pomRepository repo;
        for (pugi::xml_node f : r.children()) {
          if (Is(f, "id")) repo.ID = Text(f);
          else if (Is(f, "name")) repo.Name = Text(f);
          else if (Is(f, "url")) repo.URL = Text(f);
          else if (Is(f, "releases")) repo.ReleasesEnabled = Enabled(f);
          else if (Is(f, "snapshots")) repo.SnapshotsEnabled = Enabled(f);
        }
        doc.Repositories.push_back(std::move(repo));
      }
    }
  }
  return nullptr;
}

// The first placeholder at or after from: "${", the shortest run of one or
// more non-blank characters, "}". Its start, or npos.
std::size_t NextPlaceholder(std::string_view text, std::size_t from, std::size_t& end) {
  // A start that meets a blank before its "}" fails, and so does every start
  // up to that blank: the search goes on after it, so a text of many "${"
  // is read once, not once per start.
  for (std::size_t at = text.find("${", from); at != std::string_view::npos;) {
    std::size_t i = at + 2;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') break;
      if (c == '}' && i > at + 2) {
        end = i + 1;
        return at;
      }
    }
    if (i >= text.size()) break;
    at = text.find("${", i + 1);
  }
  return std::string_view::npos;
}

// A property's expansion, kept for the rest of one outside call: rel is how
// many levels below its own lookup it looked further properties up, so it is
// reused only where those lookups stay within the nesting bound.
struct expanded {
  std::string value;
  int rel = 0;
};

// What bounds one outside call of evaluateVariable.
struct expansion {
  bool warned = false;     // the bound's one warning was written
  bool wrote = false;      // any warning was written
  bool unstable = false;   // a loop or the nesting bound made a value depend on the path taken
  bool exhausted = false;  // the work budget ran out: everything left is empty
  int deepest = 0;         // the deepest level a property was looked up at
  std::size_t work = 0;    // characters built and lookups made so far
  // Each property's value once expanded, by its place in the table: a
  // property reached on many paths is expanded once, so fan-out costs
  // linear work instead of a power of the nesting.
  std::unordered_map<const std::string*, expanded> done;
};

// Past this much work (characters of texts built, lookups counted as 64
// each) one outside call gives up: far beyond any real project's needs, and
// reached in milliseconds.
constexpr std::size_t kMaxPlaceholderWork = std::size_t{32} << 20;

bool Spend(expansion& state, std::size_t amount, std::string_view ph) {
  state.work += amount;
  if (state.work <= kMaxPlaceholderWork) return true;
  if (!state.warned) log::Warnf("Placeholder %s takes too much work to expand and was left empty", ph);
  state.warned = state.wrote = state.exhausted = true;
  return false;
}

// chain: the property values being expanded on the way here; each lives in
// props or with the outside caller for the whole call.
std::string Evaluate(const std::string& text, const properties* props, std::vector<std::string_view>& chain,
                     int depth, expansion& state) {
  if (state.exhausted) return "";
  if (text.find("${") == std::string::npos) return text;
  // Every placeholder first, in order; a repeated one gives the same value
  // from the same chain, so it is handled once.
  std::vector<std::string_view> found;
  std::unordered_set<std::string_view> seen;
  std::size_t end = 0;
  for (std::size_t at = NextPlaceholder(text, 0, end); at != std::string::npos; at = NextPlaceholder(text, end, end)) {
    std::string_view ph = std::string_view(text).substr(at, end - at);
    if (seen.insert(ph).second) found.push_back(ph);
  }
  std::string out = text;
  for (std::string_view ph : found) {
    std::string_view name = ph.substr(2, ph.size() - 3);
    std::string value;
    if (!Spend(state, 64, ph)) return "";
    if (name.starts_with("env.")) {
      const char* v = std::getenv(std::string(name.substr(4)).c_str());
      value = v ? v : "";
    } else if (props) {
      auto it = props->find(std::string(name));
      if (it != props->end()) {
        auto memo = state.done.find(&it->second);
        if (std::find(chain.begin(), chain.end(), it->second) != chain.end()) {
          std::string steps;
          for (std::string_view c : chain) (steps += c) += " -> ";
          log::Warnf("Lopped properties were detected: %s%s", steps, ph);
          state.wrote = state.unstable = true;
          return "";
        }
        if (depth >= kMaxPlaceholderDepth) {
          if (!state.warned) log::Warnf("Placeholder %s nests deeper than %d levels and was left empty", ph, depth);
          state.warned = state.wrote = state.unstable = true;
        } else if (memo != state.done.end() && depth + memo->second.rel < kMaxPlaceholderDepth) {
          value = memo->second.value;
          state.deepest = std::max(state.deepest, depth + memo->second.rel);
        } else {
          // Only what this lookup reaches decides whether its value is kept.
          bool unstable = std::exchange(state.unstable, false);
          int deepest = std::exchange(state.deepest, depth);
          chain.push_back(it->second);
          value = Evaluate(it->second, props, chain, depth + 1, state);
          chain.pop_back();
          if (state.exhausted) return "";
          if (!state.unstable) state.done.insert_or_assign(&it->second, expanded{value, state.deepest - depth});
          state.unstable = state.unstable || unstable;
          state.deepest = std::max(state.deepest, deepest);
        }
      }
    }
    if (!Spend(state, out.size() + value.size(), ph)) return "";
    out = ::cindral::utils::ReplaceAll(std::move(out), ph, value);
    if (out.size() > kMaxPlaceholderResult) {
      if (!state.warned) log::Warnf("Placeholder %s expands to more than 1 MiB and was left empty", ph);
      state.warned = state.wrote = true;
      return "";
    }
  }
  return out;
}

}  // namespace

namespace {

// The XML tree of text, its declared encoding converted to UTF-8 first.
errs::error DecodeTree(const std::string& text, pugi::xml_document& tree) {
  std::string encoding = xml::DeclaredEncoding(text);
  if (encoding.empty() || xml::EqualFold(encoding, "utf-8")) return xml::ParseXMLStrictUTF8(text, tree);
  auto converted = platform::ToUTF8(text, encoding);
  if (!converted) return converted.error();
  return xml::ParseXMLStrict(*converted, tree);
}

}  // namespace

errs::Result<pomXML> parsePomText(std::string text) {
  pugi::xml_document tree;
  pomXML doc;
  errs::error err = DecodeTree(text, tree);
  if (!err) err = Decode(tree.document_element(), doc);
  if (err) return errs::Fail(errs::Wrap("xml decode error: " + err.Text(), err));
  return doc;
}

std::string readLocalRepository(const std::string& settings_path) {
  auto text = ::cindral::utils::ReadRegularFile(settings_path);
  if (!text) return "";
  pugi::xml_document tree;
  if (DecodeTree(*text, tree)) return "";
  std::string out;
  for (pugi::xml_node n : tree.document_element().children()) {
    if (Is(n, "localRepository")) out = Text(n);
  }
  return out;
}

errs::Result<pomXML> parsePom(std::istream& in) {
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    auto err = errs::New("read error");
    return errs::Fail(errs::Wrap("xml decode error: " + err.Text(), err));
  }
  return parsePomText(std::move(text));
}

version newVersion(std::string_view text) {
  version v;
  if (text.starts_with('[') && text.ends_with(']')) {
    while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
    v.hard = true;
  }
  if (text.find_first_of(",()[]") != std::string_view::npos) return v;
  v.ver = std::string(text);
  return v;
}

std::string artifact::Name() const { return GroupID + ":" + ArtifactID; }
std::string artifact::String() const { return GroupID + ":" + ArtifactID + ":" + Version.String(); }
bool artifact::IsEmpty() const { return GroupID.empty() || ArtifactID.empty() || Version.ver.empty(); }

std::string artifact::JoinLicenses() const {
  std::string out;
  for (const auto& l : Licenses) {
    if (!out.empty()) out += ", ";
    out += l;
  }
  return out;
}

std::vector<pomLicense> artifact::ToPOMLicenses() const {
  std::vector<pomLicense> out;
  for (const auto& l : Licenses) out.push_back(pomLicense{l});
  return out;
}

artifact newArtifact(const std::string& group, const std::string& artifact_id, const std::string& ver,
                     std::vector<std::string> licenses, const properties* props) {
  artifact a;
  a.GroupID = evaluateVariable(group, props);
  a.ArtifactID = evaluateVariable(artifact_id, props);
  a.Version = newVersion(evaluateVariable(ver, props));
  a.Licenses = std::move(licenses);
  return a;
}

std::string evaluateVariable(const std::string& text, const properties* props, std::vector<std::string> chain) {
  expansion state;
  std::vector<std::string_view> views(chain.begin(), chain.end());
  return Evaluate(text, props, views, 0, state);
}

std::string evaluateVariable(const std::string& text, expansionMemo& memo) {
  if (text.find("${") == std::string::npos) return text;
  if (auto it = memo.done.find(text); it != memo.done.end()) return it->second;
  expansion state;
  std::vector<std::string_view> chain;
  std::string out = Evaluate(text, memo.props, chain, 0, state);
  if (!state.wrote) memo.done.emplace(text, out);
  return out;
}

artifact pom::artifact() const {
  if (!content) return {};
  std::vector<std::string> licenses;
  for (const auto& l : content->Licenses) {
    if (!l.Name.empty()) licenses.push_back(l.Name);
  }
  const properties* props = content->Properties ? &*content->Properties : nullptr;
  return newArtifact(content->GroupId, content->ArtifactId, content->Version, std::move(licenses), props);
}

namespace {

// The project's fields, then its properties, then group and version again,
// every name also under "project."; built in place in the document's own
// table when it has one, else in own. Gives the table built.
properties& BuildTable(pomXML& doc, properties& own) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"parent.groupId", &doc.Parent.GroupId}, {"parent.artifactId", &doc.Parent.ArtifactId},
      {"parent.version", &doc.Parent.Version}, {"parent.relativePath", &doc.Parent.RelativePath},
      {"groupId", &doc.GroupId},               {"artifactId", &doc.ArtifactId},
      {"version", &doc.Version}};
  properties& table = doc.Properties ? *doc.Properties : own;
  for (const auto& [k, v] : fields) table.try_emplace(k, *v);
  table["groupId"] = doc.GroupId;
  table["version"] = doc.Version;
  // A name added here lies either behind the walk or ahead of it, where its
  // prefix skips it.
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (!it->first.starts_with("project.")) table.insert_or_assign("project." + it->first, it->second);
  }
  return table;
}

}  // namespace

properties pom::propertyTable() {
  if (!content) return {};
  properties own;
  properties& table = BuildTable(*content, own);
  if (&table == &own) return own;
  return table;
}

properties pom::takePropertyTable(struct artifact& self) {
  if (!content) {
    self = {};
    return {};
  }
  properties own;
  properties& table = BuildTable(*content, own);
  self = artifact();
  return std::move(table);
}

void inherit(pom& doc, const analysisResult& parent) {
  if (!doc.content) return;
  pomXML& c = *doc.content;
  if (parent.properties) {
    properties merged = *parent.properties;
    if (c.Properties) {
      for (const auto& [k, v] : *c.Properties) merged[k] = v;
    }
    c.Properties = std::move(merged);
  }
  artifact a = doc.artifact();
  if (a.GroupID.empty()) a.GroupID = parent.artifact.GroupID;
  if (a.Licenses.empty()) a.Licenses = parent.artifact.Licenses;
  if (a.Version.ver.empty()) a.Version = parent.artifact.Version;

  c.GroupId = a.GroupID;
  c.ArtifactId = a.ArtifactID;
  c.Licenses = a.ToPOMLicenses();
  if (a.Version.ver.starts_with("${") && a.Version.ver.ends_with("}")) {
    c.Version = evaluateVariable(a.Version.ver, c.Properties ? &*c.Properties : nullptr);
  } else {
    c.Version = a.Version.ver;
  }
}

Option WithOffline(bool offline) {
  return Option{[](options& o, bool v) { o.offline = v; }, offline};
}
Option WithOnlyTestDeps(bool only) {
  return Option{[](options& o, bool v) { o.onlyTestDeps = v; }, only};
}

}  // namespace cindral::depparser::java::pom
