/*
 * Works out the version-2 discovery filter from a job record's Maven options and the tests that
 * were reported. splitAndGroupMavenFlags turns the option texts into tokens. extractTestNgXMLFiles
 * then takes the suite files from "-Dsurefire.suiteXmlFiles", or reads them from the surefire
 * plugins of the POM that "-f=" names. getV2DiscoveryFilter joins the test-name comparisons with
 * the suite-file matches into one query text. ToJson writes the outcome, and no state is shared
 * beyond the constant option table.
 */
#include "pkg/server/apis/discovery/v2filter.h"

#include <pugixml.hpp>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/json_write.h"
#include "pkg/utils/text.h"

namespace cindral::server::apis::discovery {
namespace {

// Short and long spellings side by side, compared by exact match, so "-fpom.xml" or "-f=pom.xml"
// are not treated as value options.
constexpr std::array<std::string_view, 18> kMavenValueOptions = {
    "-f", "--file", "-s",  "--settings",          "-gs", "--global-settings", "-l", "--log-file", "-P",
    "--activate-profiles", "-pl", "--projects", "-rf", "--resume-from",      "-T", "--threads", "-D", "--define"};

// The last element of a path with "/" as the only separator: trailing
// slashes ignored, "." for an empty path, "/" for slashes alone.
std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  // For example, "cfg/suites/smoke.xml/" loses its trailing slash and gives "smoke.xml";
  // "smoke.xml" without a slash is returned whole.
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Character data up to the first child element or markup other than a
// comment (the parser drops comments).
std::string Text(pugi::xml_node node) {
  std::string out;
  // A CDATA section is its own node type, so it ends the text just as a child element does.
  for (auto child = node.first_child(); child && child.type() == pugi::node_pcdata; child = child.next_sibling()) {
    out += child.value();
  }
  return out;
}

DiscoveryV2 Failed(std::string message) {
  DiscoveryV2 v;
  v.Status = "failed";
  v.Message = std::move(message);
  return v;
}

}  // namespace

std::string ToJson(const DiscoveryV2& v) {
  std::string out;
  utils::JsonTextWriter w(out, -1);
  bool first = true;
  w.Open('{');
  // first tells the writer whether this member is the first; "status" is always written, so the
  // members after it are never first and leave that argument out.
  if (!v.Filter.empty()) w.TextMember("filter", v.Filter, 1, std::exchange(first, false));
  w.TextMember("status", v.Status, 1, std::exchange(first, false));
  if (!v.Message.empty()) w.TextMember("message", v.Message, 1);
  if (!v.ExecutionLevel.empty()) w.TextMember("executionLevel", v.ExecutionLevel, 1);
  w.Close('}', 0);
  return out;
}

bool IsMavenValueOption(std::string_view token) {
  for (auto option : kMavenValueOptions) {
    if (option == token) return true;
  }
  return false;
}

std::vector<std::string> splitAndGroupMavenFlags(const std::vector<std::vector<std::string>>& flag_lists) {
  std::vector<std::string> tokens;
  for (const auto& list : flag_lists) {
    for (const auto& text : list) {
      for (auto& t : utils::Fields(text)) tokens.push_back(std::move(t));
    }
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // std::min covers a token of backquotes alone, where find_first_not_of gives npos: substr then
    // starts at the end and the token becomes empty.
    std::string token = tokens[i].substr(std::min(tokens[i].find_first_not_of('`'), tokens[i].size()));
    // "-f sub/pom.xml" becomes "-f=sub/pom.xml", consuming the next token unstripped; a token
    // already holding '=' or a value option that ends the list is kept alone.
    if (token.find('=') == std::string::npos && IsMavenValueOption(token) && i + 1 < tokens.size()) {
      out.push_back(token + "=" + tokens[i + 1]);
      ++i;
      continue;
    }
    out.push_back(std::move(token));
  }
  return out;
}

std::map<std::string, std::string> extractSystemProperties(const std::vector<std::string>& tokens) {
  std::map<std::string, std::string> props;
  for (const auto& token : tokens) {
    if (!token.starts_with("-D")) continue;
    std::string_view rest = std::string_view(token).substr(2);
    auto eq = rest.find('=');
    // The name ends at the first '=': "-Da=b=c" maps "a" to "b=c"; assigning through the map lets
    // a later token override an earlier one.
    if (eq == std::string_view::npos) continue;
    props[std::string(rest.substr(0, eq))] = std::string(rest.substr(eq + 1));
  }
  return props;
}

std::string extractPomFile(const std::vector<std::string>& tokens) {
  for (const auto& token : tokens) {
    // Only the first "-f=" token counts, because the loop returns on it.
    if (token.size() <= 2 || !token.starts_with("-f=")) continue;
    std::string_view path = utils::TrimSpace(std::string_view(token).substr(3));
    while (!path.empty() && (path.front() == '"' || path.front() == '\'')) path.remove_prefix(1);
    while (!path.empty() && (path.back() == '"' || path.back() == '\'')) path.remove_suffix(1);
    return std::string(path);
  }
  return "pom.xml";
}

errs::Result<std::vector<std::string>> extractTestNgXMLFiles(const std::vector<std::string>& tokens) {
  const auto props = extractSystemProperties(tokens);
  const std::string pom = extractPomFile(tokens);
  // A property list takes precedence, and the POM is then not opened at all;
  // "-Dsurefire.suiteXmlFiles=a.xml,b.xml" gives "a.xml" and "b.xml".
  if (auto it = props.find("surefire.suiteXmlFiles"); it != props.end()) {
    std::vector<std::string> files;
    for (const auto& piece : utils::Split(it->second, ',')) files.emplace_back(utils::TrimSpace(piece));
    return files;
  }
  return extractXMLFilesFromPom(pom, props);
}

errs::Result<std::vector<std::string>> extractXMLFilesFromPom(const std::string& pom,
                                                              const std::map<std::string, std::string>& properties) {
  std::error_code ec;
  // Only a POM known not to exist yields an empty list; when existence cannot be checked, the open
  // below reports the failure.
  if (!std::filesystem::exists(pom, ec) && !ec) return std::vector<std::string>{};
  std::ifstream in(pom, std::ios::binary);
  if (!in) return errs::Fail(errs::New(gofmt::Sprintf("open %s: cannot read the file", pom)));
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return errs::Fail(errs::New(gofmt::Sprintf("read %s: cannot read the file", pom)));
  const std::string text = buf.str();
  // pugixml reads no document type definition and no external entity.
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    // The parser's description and byte offset make up the failure text.
    return errs::Fail(errs::New(gofmt::Sprintf("%s: %s at offset %d", pom, parsed.description(), parsed.offset)));
  }
  std::vector<std::string> files;
  // The leading "//" matches build sections at any depth, profiles' builds included.
  for (const auto& plugin : doc.select_nodes("//build/plugins/plugin")) {
    if (Text(plugin.node().child("artifactId")) != "maven-surefire-plugin") continue;
    for (const auto& file : plugin.node().select_nodes("configuration/suiteXmlFiles/suiteXmlFile")) {
      // Each entry is trimmed before its placeholders are expanded.
      files.push_back(expandPlaceholders(utils::TrimSpace(Text(file.node())), properties));
    }
  }
  return files;
}

std::string expandPlaceholders(std::string_view text, const std::map<std::string, std::string>& properties) {
  std::string out;
  std::size_t i = 0;
  // For example, "${dir}/${x}.xml" with dir=suites gives "suites/${x}.xml". An unclosed "${" ends
  // the loop, and the rest is appended unchanged.
  while (i < text.size()) {
    auto open = text.find("${", i);
    if (open == std::string_view::npos) break;
    auto close = text.find('}', open + 2);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    if (close == open + 2) {  // "${}" names nothing
      out.append("${");
      // Resuming after "${" lets the "}" be copied as plain text on a later pass.
      i = open + 2;
      continue;
    }
    std::string name(text.substr(open + 2, close - open - 2));
    auto it = properties.find(name);
    out.append(it != properties.end() ? it->second : std::string(text.substr(open, close - open + 1)));
    i = close + 1;
  }
  out.append(text.substr(i));
  return out;
}

DiscoveryV2 getV2DiscoveryFilter(const models::BriselYamlConfig& record, const std::vector<std::string>& tests) {
  auto suites = extractTestNgXMLFiles(splitAndGroupMavenFlags({record.Framework.Flags, record.Framework.DiscoveryFlags}));
  // An unreadable or malformed POM gives a failed outcome, not an error, because this function
  // never fails.
  if (!suites) return Failed("Failed to process flags for suite extraction");

  // An empty discovery type means method level.
  const std::string type = record.Framework.DiscoveryType.empty() ? "method" : record.Framework.DiscoveryType;
  std::string field, level;
  if (type == "method") {
    field = "suiteMethod.name";
    level = "suiteMethod";
  } else if (type == "class") {
    field = "suiteClass.name";
    level = "suiteClass";
  } else {
    return Failed(gofmt::Sprintf("Unsupported discovery type: %s", type));
  }

  std::vector<std::string> comparisons;
  for (const auto& name : tests) {
    std::string value;
    if (type == "method") {
      auto hash = name.rfind('#');
      // Method names need text after the last '#': "com.x.FooTest#testA" gives "testA", and a name
      // without '#', or ending in it, is skipped.
      if (hash == std::string::npos || hash + 1 == name.size()) continue;
      value = name.substr(hash + 1);
    } else {
      if (name.empty()) continue;
      value = name;
    }
    comparisons.push_back(gofmt::Sprintf("%s = %q", field, value));
  }
  const std::string test_part = utils::JoinStrings(comparisons, " OR ");

  std::string suite_part;
  if (!suites->empty()) {
    std::vector<std::string> paths;
    // Only each suite file's base name is matched, with the "~" operator.
    for (const auto& file : *suites) paths.push_back(gofmt::Sprintf("suite.path ~ %q", Base(file)));
    suite_part = "(" + utils::JoinStrings(paths, " OR ") + ")";
  }

  DiscoveryV2 v;
  v.Status = "success";
  v.ExecutionLevel = level;
  // For example, tests "A#t1" and "A#t2" with suite "cfg/smoke.xml" give (suiteMethod.name = "t1"
  // OR suiteMethod.name = "t2") AND (suite.path ~ "smoke.xml"); with neither part, the filter is
  // empty and ToJson omits it.
  if (!suite_part.empty() && !test_part.empty()) v.Filter = gofmt::Sprintf("(%s) AND %s", test_part, suite_part);
  else if (!suite_part.empty()) v.Filter = suite_part;
  else v.Filter = test_part;
  return v;
}

}  // namespace cindral::server::apis::discovery
