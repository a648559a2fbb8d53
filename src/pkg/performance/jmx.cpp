/*
 * Reads a JMeter test plan into a JMeterConfig. Extract removes forbidden hexadecimal character
 * references, parses the text strictly, requires a TestPlan and at least one ThreadGroup, then
 * sums the groups' thread counts and takes the largest ramp-up, duration and loop count. A plan
 * also needs an HTTP sampler with a path, or the values found are discarded. ExtractCfgFromJMX
 * reads the file and delegates to ExtractCfgFromJMXText, which turns exceptions into errors.
 */
#include "pkg/performance/jmx.h"

#include "pkg/utils/utils.h"

#include <re2/re2.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <pugixml.hpp>

#include "pkg/lumber/logger.h"
#include "pkg/utils/xml_strict.h"

namespace cindral::performance {
namespace {

// A decimal integer with an optional sign and nothing around it.
std::optional<int> Atoi(const std::string& s) {
  // std::from_chars takes no leading '+', so one is stripped here; "+-5" is refused because
  // from_chars would accept the "-5" left over.
  std::string_view v = s;
  if (!v.empty() && v.front() == '+') {
    v.remove_prefix(1);
    if (!v.empty() && v.front() == '-') return std::nullopt;
  }
  if (v.empty()) return std::nullopt;
  int out = 0;
  // A value outside int fails with an error code, and trailing text such as "12a" or a surrounding
  // blank leaves p short of the end, so both give none.
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

// The first direct child element whose "name" attribute is name.
pugi::xml_node Child(const pugi::xml_node& node, const std::string& name) {
  // The name goes in as an XPath variable rather than into the query text, so quotes in it cannot
  // change the query.
  pugi::xpath_variable_set vars;
  vars.set("n", name.c_str());
  pugi::xpath_query q("*[@name=$n]", &vars);
  return node.select_node(q).node();
}

std::optional<int> ChildInt(const pugi::xml_node& node, const std::string& name) {
  pugi::xml_node c = Child(node, name);
  if (!c) return std::nullopt;
  return Atoi(utils::ElementText(c));
}

// Starts from 0, so missing, unparsable or negative values never raise the result; e.g. values 10,
// -5 and "x" give 10.
int MaxOf(const std::vector<pugi::xml_node>& groups, const char* name) {
  int best = 0;
  for (const auto& g : groups) {
    if (auto v = ChildInt(g, name); v && *v > best) best = *v;
  }
  return best;
}

std::vector<pugi::xml_node> All(const pugi::xml_document& doc, const char* query) {
  std::vector<pugi::xml_node> out;
  for (const auto& x : doc.select_nodes(query)) out.push_back(x.node());
  return out;
}

errs::Result<models::JMeterConfig> Extract(std::string_view raw, lumber::Logger& logger) {
  // Done before parsing because the strict parser fails on such references.
  std::string text = removeIllegalCharRefs(raw);
  pugi::xml_document doc;
  if (auto err = utils::ParseXMLStrict(text, doc)) {
    logger.Errorf("error reading jmx file: %v", err);
    return errs::Fail(err);
  }
  // "//TestPlan" matches a TestPlan element anywhere in the document.
  if (!doc.select_node("//TestPlan")) return errs::Fail(errs::New("invalid jmx. no test plan detected"));
  auto groups = All(doc, "//ThreadGroup");
  if (groups.empty()) return errs::Fail(errs::New("invalid jmx. no ThreadGroups detected"));
  // Only the users step can fail; the maxima below always yield a number.
  auto users = extractUsersFromJMX(groups, logger);
  if (!users) return errs::Fail(users.error());
  models::JMeterConfig out;
  out.Users = *users;
  out.Duration = extractDurationFromJMX(groups);
  out.Iterations = extractIterationsFromJMX(groups);
  out.RampUp = extractRampUpFromJMX(groups);
  // The sampler check runs last, so a plan without one fails even when all its values were read.
  if (auto err = extractHTTPLabelsFromJMX(doc)) return errs::Fail(err);
  return out;
}

}  // namespace

std::string removeIllegalCharRefs(std::string_view text) {
  // Matches "&#x" with optional leading zeros and a code from 0-8, b, c, e, f or 10-1f in either
  // case; 9, a and d are left out, e.g. "&#x0C;" is removed and "&#x9;" kept.
  static const RE2 kIllegal("&#x0*([0-8bcBCeEfF]|1[0-9a-fA-F]);");
  std::string out(text);
  RE2::GlobalReplace(&out, kIllegal, "");
  return out;
}

errs::Result<int> extractUsersFromJMX(const std::vector<pugi::xml_node>& groups, lumber::Logger& logger) {
  // Summing in long long lets an int overflow be seen; e.g. groups of INT_MAX and 1 threads fail
  // instead of wrapping.
  long long total = 0;
  for (const auto& g : groups) {
    pugi::xml_node c = Child(g, "ThreadGroup.num_threads");
    if (!c) return errs::Fail(errs::New("invalid jmx. ThreadGroup.num_threads property not found"));
    auto v = Atoi(utils::ElementText(c));
    // A missing property fails the plan, but an unparsable value only warns and adds nothing.
    if (!v) {
      logger.Warnf("incorrect value of users/threads in jmx file");
      continue;
    }
    total += *v;
    // A sum that no longer fits is a broken plan, not a smaller load.
    if (total > INT_MAX || total < INT_MIN) {
      return errs::Fail(errs::New("invalid jmx. number of users/threads is too large"));
    }
  }
  return static_cast<int>(total);
}

int extractRampUpFromJMX(const std::vector<pugi::xml_node>& groups) { return MaxOf(groups, "ThreadGroup.ramp_time"); }

int extractDurationFromJMX(const std::vector<pugi::xml_node>& groups) { return MaxOf(groups, "ThreadGroup.duration"); }

int extractIterationsFromJMX(const std::vector<pugi::xml_node>& groups) {
  int best = 0;
  for (const auto& g : groups) {
    pugi::xml_node main = Child(g, "ThreadGroup.main_controller");
    // Groups without a main controller are skipped rather than failing the plan.
    if (!main) continue;
    if (auto v = ChildInt(main, "LoopController.loops"); v && *v > best) best = *v;
  }
  return best;
}

errs::error extractHTTPLabelsFromJMX(const pugi::xml_document& doc) {
  for (const auto& x : doc.select_nodes("//HTTPSamplerProxy")) {
    // The first sampler that has a path element is enough.
    if (Child(x.node(), "HTTPSampler.path")) return nullptr;
  }
  return errs::New("invalid jmx. No HTTPSamplerProxy detected");
}

errs::Result<models::JMeterConfig> ExtractCfgFromJMXText(std::string_view text, lumber::Logger& logger) {
  try {
    return Extract(text, logger);
  } catch (const std::exception& e) {
    // Only the query engine throws (out of memory); keep it inside the package.
    return errs::Fail(errs::New(std::string("error reading jmx file: ") + e.what()));
  }
}

errs::Result<std::optional<models::JMeterConfig>> ExtractCfgFromJMX(const std::optional<std::string>& path,
                                                                    lumber::Logger& logger) {
  // An empty path is treated the same as no path, giving no config and no error.
  if (!path || path->empty()) return std::optional<models::JMeterConfig>();
  auto text = utils::ReadRegularFile(*path);
  if (!text) {
    logger.Errorf("error reading jmx file: %v", text.error());
    return errs::Fail(text.error());
  }
  auto cfg = ExtractCfgFromJMXText(*text, logger);
  if (!cfg) return errs::Fail(cfg.error());
  return std::optional<models::JMeterConfig>(*cfg);
}

}  // namespace cindral::performance
