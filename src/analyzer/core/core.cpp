/*
 * Turns an AnalysisResult into JSON and into a Go-style "%+v" text. ListJSON and StatJSON build
 * the JSON pieces, and both MarshalJSON overloads share StatJSON, so a language stat has the same
 * keys either way. ListText gives the text form of a list, where an unset list prints like an
 * empty one.
 */
#include "analyzer/core/core.h"

#include <nlohmann/json.hpp>

#include "pkg/gofmt/gofmt.h"

namespace cindral::analyzer::core {

namespace {

using nlohmann::ordered_json;

// An unset list becomes null, while a set but empty list stays an empty array.
ordered_json ListJSON(const StringList& list) {
  if (!list) return nullptr;
  return ordered_json(*list);
}

ordered_json StatJSON(const types::LanguageStat& s) {
  ordered_json j = ordered_json::object();
  j["Language"] = s.Language;
  j["Percentage"] = s.Percentage;
  j["Count"] = s.Count;
  return j;
}

// A nullopt list is printed as an empty vector, so unset and empty lists read alike here.
std::string ListText(const StringList& list) { return gofmt::Arg(list ? *list : std::vector<std::string>{}).Default(true); }

}  // namespace

// ordered_json keeps insertion order, so the keys come out in the order they are assigned below.
std::string MarshalJSON(const AnalysisResult& r, int indent) {
  ordered_json j = ordered_json::object();
  j["language"] = r.Language;
  j["runtimeVersion"] = r.RuntimeVersion;
  j["packageManager"] = r.PackageManager;
  j["packageManagerVersion"] = r.PackageManagerVersion;
  j["testFrameworks"] = ListJSON(r.TestFrameworks);
  j["privateRegistry"] = ListJSON(r.PrivateRegistry);
  j["privateEndpoints"] = ListJSON(r.PrivateEndpoints);
  j["inaccessibleURLs"] = ListJSON(r.InaccessibleURLs);
  j["externalReporters"] = ListJSON(r.ExternalReporters);
  j["testFiles"] = ListJSON(r.TestFiles);
  // A LangStat that is set but empty is written as [], and an absent one as null.
  if (r.LangStat) {
    ordered_json stats = ordered_json::array();
    for (const auto& s : *r.LangStat) stats.push_back(StatJSON(s));
    j["langStat"] = std::move(stats);
  } else {
    j["langStat"] = nullptr;
  }
  // With ensure_ascii false, non-ASCII text is written as is; with the replace handler, invalid
  // UTF-8 becomes U+FFFD instead of throwing. An indent of -1 gives compact output.
  return j.dump(indent, ' ', false, ordered_json::error_handler_t::replace);
}

std::string MarshalJSON(const types::LanguageStat& stat) { return StatJSON(stat).dump(); }

// Entries are separated by single spaces, e.g. "[{Language:Go Percentage:50 Count:2} {Language:C
// Percentage:50 Count:2}]".
std::string AnalysisResult::Text() const {
  std::string stats = "[";
  if (LangStat) {
    for (size_t i = 0; i < LangStat->size(); ++i) {
      const auto& s = (*LangStat)[i];
      if (i) stats += " ";
      stats += gofmt::Sprintf("{Language:%v Percentage:%v Count:%v}", s.Language, s.Percentage, s.Count);
    }
  }
  stats += "]";
  return "{Language:" + Language + " RuntimeVersion:" + RuntimeVersion + " PackageManager:" + PackageManager +
         " PackageManagerVersion:" + PackageManagerVersion + " TestFrameworks:" + ListText(TestFrameworks) +
         " PrivateRegistry:" + ListText(PrivateRegistry) + " PrivateEndpoints:" + ListText(PrivateEndpoints) +
         " InaccessibleURLs:" + ListText(InaccessibleURLs) + " ExternalReporters:" + ListText(ExternalReporters) +
         " TestFiles:" + ListText(TestFiles) + " LangStat:" + stats + "}";
}

}  // namespace cindral::analyzer::core
