// The rewrite of the processed job file for older readers: a lone runtime or
// partial report as one mapping instead of a one-element list. The document
// then goes through a generic mapping, so its mappings come out with sorted
// keys, as older readers have always received them.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <regex>

#include "pkg/core/models/codec.h"
#include "pkg/lumber/logger.h"
#include "pkg/receptionmanager/receptionmanager.h"

namespace cindral::receptionmanager {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Letters by character, runs of digits by their value ("a2" before "a10").
bool NaturalLess(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      size_t si = i, sj = j;
      while (i < a.size() && IsDigit(a[i])) ++i;
      while (j < b.size() && IsDigit(b[j])) ++j;
      std::string_view da = a.substr(si, i - si), db = b.substr(sj, j - sj);
      while (da.size() > 1 && da.front() == '0') da.remove_prefix(1);
      while (db.size() > 1 && db.front() == '0') db.remove_prefix(1);
      if (da.size() != db.size()) return da.size() < db.size();
      if (da != db) return da < db;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
  return a < b;
}

// Whether a plain scalar with this text would read as something other than a
// text (a boolean, null or a number).
bool ReadsAsNonText(const std::string& s) {
  static const std::regex kSpecial(
      R"(^(~|null|Null|NULL|true|True|TRUE|false|False|FALSE|yes|Yes|YES|no|No|NO|on|On|ON|off|Off|OFF|y|Y|n|N)$|)"
      R"(^[-+]?(0|[1-9][0-9_]*|0[0-7_]+|0o[0-7]+|0x[0-9a-fA-F_]+|0b[01_]+)$|)"
      R"(^[-+]?([0-9][0-9_]*)?\.?[0-9_]*([eE][-+]?[0-9]+)?$|^[-+]?\.(inf|Inf|INF)$|^\.(nan|NaN|NAN)$)");
  if (s.empty()) return true;
  if (s == "." || s == "-" || s == "+") return false;
  return std::regex_match(s, kSpecial);
}

void Emit(YAML::Emitter& out, const YAML::Node& node);

void EmitScalar(YAML::Emitter& out, const YAML::Node& node) {
  const std::string& text = node.Scalar();
  // A text that was quoted keeps its quotes where its plain form would read as
  // another type.
  if (node.Tag() == "!" && ReadsAsNonText(text)) {
    out << YAML::DoubleQuoted << text;
    return;
  }
  out << text;
}

void Emit(YAML::Emitter& out, const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      // Nodes are handles whose assignment writes through to the document, so
      // the order is sorted as indices and the nodes are never moved.
      std::vector<std::pair<YAML::Node, YAML::Node>> entries;
      for (auto it = node.begin(); it != node.end(); ++it) entries.emplace_back(it->first, it->second);
      std::vector<size_t> order(entries.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        return NaturalLess(entries[x].first.Scalar(), entries[y].first.Scalar());
      });
      if (entries.empty()) out << YAML::Flow;  // "{}" beside its key
      out << YAML::BeginMap;
      for (size_t i : order) {
        out << YAML::Key;
        Emit(out, entries[i].first);
        out << YAML::Value;
        Emit(out, entries[i].second);
      }
      out << YAML::EndMap;
      return;
    }
    case YAML::NodeType::Sequence:
      if (node.size() == 0) out << YAML::Flow;  // "[]" beside its key
      out << YAML::BeginSeq;
      for (const auto& item : node) Emit(out, item);
      out << YAML::EndSeq;
      return;
    case YAML::NodeType::Scalar:
      EmitScalar(out, node);
      return;
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      out << YAML::Null;
      return;
  }
}

// The single entry of a list-valued record member as a mapping node, in the
// member's own YAML form.
template <class List>
YAML::Node SingleEntry(const List& list) {
  auto text = models::ToYamlText<List>(list);
  if (!text) throw YAML::Exception(YAML::Mark::null_mark(), text.error().Text());
  YAML::Node node = YAML::Load(*text);
  if (node.IsSequence()) return node[0];
  return node;
}

struct Rewrite {
  const char* member;  // the document's key
  const char* count;   // as the count's debug line names the list
  const char* name;    // as the other debug lines name it
};

template <class List>
std::string RewriteSingle(const std::string& yaml, const List& list, const Rewrite& rw, lumber::Logger* logger) {
  if (list.size() != 1) {
    logger->Debugf(std::string("number of entries in ") + rw.count + ": %v, switching to new yaml format", list.size());
    return yaml;
  }
  YAML::Node doc;
  try {
    doc = YAML::Load(yaml);
    if (!doc.IsMap()) throw YAML::Exception(YAML::Mark::null_mark(), "the document is not a mapping");
  } catch (const YAML::Exception& e) {
    logger->Debugf(std::string("error occurred while mapping ") + rw.name + " data to older yaml format %v", e.what());
    return yaml;
  }
  logger->Debugf(std::string("only one ") + rw.name + " entry detected, mapping it to older yaml format");
  try {
    doc[rw.member] = SingleEntry(list);
    YAML::Emitter out;
    Emit(out, doc);
    if (!out.good()) throw YAML::Exception(YAML::Mark::null_mark(), out.GetLastError());
    return std::string(out.c_str()) + "\n";
  } catch (const YAML::Exception& e) {
    logger->Debugf(std::string("error occurred while mapping ") + rw.name + " data to older yaml format, %v",
                   e.what());
    return yaml;
  }
}

}  // namespace

std::string mapRuntimeToOlderFormat(const std::string& yaml, const models::BriselYamlConfig& cfg,
                                    lumber::Logger* logger) {
  return RewriteSingle(yaml, cfg.Runtime, {"runtime", "runtimes", "runtime"}, logger);
}

std::string mapPartialReportsToOlderFormat(const std::string& yaml, const models::BriselYamlConfig& cfg,
                                           lumber::Logger* logger) {
  return RewriteSingle(yaml, cfg.PartialReports, {"partialReports", "partialreports", "partialreports"}, logger);
}

}  // namespace cindral::receptionmanager
