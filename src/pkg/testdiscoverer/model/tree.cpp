#include "pkg/testdiscoverer/model/tree.h"

#include <nlohmann/json.hpp>
#include <set>

#include "pkg/gofmt/gofmt.h"

namespace cindral::model {

namespace {

// Reading goes through the plain tree: member order does not matter there, and it
// decodes large trees more than twice as fast as the ordered one. Writing keeps
// the members in their fixed order.
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr int kMaxDepth = 512;

void AppendUnique(std::vector<std::string>& out, std::set<std::string>& seen, const std::string& v) {
  if (seen.insert(v).second) out.push_back(v);
}

void CollectOS(const TreeNode& n, std::vector<std::string>& out, std::set<std::string>& seen) {
  if (n.RunsOn)
    for (const auto& rc : *n.RunsOn) AppendUnique(out, seen, rc.OS);
  if (n.Children)
    for (const auto& c : *n.Children) CollectOS(c, out, seen);
}

// Decoding failures carry the member that was wrong.
struct Bad {
  std::string what;
};

void Text(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) throw Bad{gofmt::Sprintf("json: cannot unmarshal %s into string (key %q)", std::string(it->type_name()), std::string(key))};
  out = it->get<std::string>();
}

void Bool(const json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_boolean()) throw Bad{gofmt::Sprintf("json: cannot unmarshal %s into bool (key %q)", std::string(it->type_name()), std::string(key))};
  out = it->get<bool>();
}

void OptBool(const json& j, const char* key, std::optional<bool>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  bool b = false;
  Bool(j, key, b);
  out = b;
}

template <class T, class F>
void List(const json& j, const char* key, std::optional<std::vector<T>>& out, F each) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_array()) throw Bad{gofmt::Sprintf("json: cannot unmarshal %s into a list (key %q)", std::string(it->type_name()), std::string(key))};
  std::vector<T> items;
  for (const auto& e : *it) {
    if (!e.is_object() && !e.is_null()) throw Bad{gofmt::Sprintf("json: cannot unmarshal %s into an object (key %q)", std::string(e.type_name()), std::string(key))};
    T v{};
    if (e.is_object()) each(e, v);
    items.push_back(std::move(v));
  }
  out = std::move(items);
}

TreeNode NodeFrom(const json& j, int depth) {
  if (depth > kMaxDepth) throw Bad{"json: test tree nested too deeply"};
  TreeNode n;
  List<TreeNode>(j, "children", n.Children, [&](const json& e, TreeNode& c) { c = NodeFrom(e, depth + 1); });
  Text(j, "file", n.File);
  Text(j, "requestId", n.RequestID);
  Text(j, "name", n.Name);
  List<Annotation>(j, "annotations", n.Annotations, [](const json& e, Annotation& a) {
    Text(e, "annotation_name", a.AnnotationName);
    List<AnnotationArg>(e, "annotation_args", a.AnnotationArgs, [](const json& x, AnnotationArg& arg) {
      Text(x, "name", arg.Name);
      Text(x, "value", arg.Value);
    });
  });
  Text(j, "type", n.Type);
  Text(j, "test_framework", n.TestFramework);
  std::optional<std::vector<Suite>> suites;
  List<Suite>(j, "suites", suites, [](const json& e, Suite& s) {
    Bool(e, "preserveOrder", s.PreserveOrder);
    Text(e, "file", s.File);
    if (auto it = e.find("dependsOnGroups"); it != e.end() && !it->is_null()) {
      if (!it->is_object()) throw Bad{"json: cannot unmarshal " + std::string(it->type_name()) + " into an object (key \"dependsOnGroups\")"};
      s.DependsOnGroups = it->dump();
    }
    Text(e, "testName", s.TestName);
    Text(e, "suiteName", s.SuiteName);
    OptBool(e, "enabled", s.Enabled);
    OptBool(e, "runnable", s.Runnable);
  });
  if (suites) n.Suites = std::move(*suites);
  OptBool(j, "enabled", n.Enabled);
  OptBool(j, "runnable", n.Runnable);
  List<RunConfig>(j, "runson", n.RunsOn, [](const json& e, RunConfig& rc) {
    Text(e, "os", rc.OS);
    Text(e, "browser", rc.Browser);
    Text(e, "version", rc.Version);
  });
  return n;
}

template <class T, class F>
ojson ListJson(const std::optional<std::vector<T>>& v, F each) {
  if (!v) return nullptr;
  ojson arr = ojson::array();
  for (const auto& e : *v) arr.push_back(each(e));
  return arr;
}

ojson NodeJson(const TreeNode& n) {
  ojson o = ojson::object();
  o["children"] = ListJson(n.Children, NodeJson);
  if (!n.File.empty()) o["file"] = n.File;
  if (!n.RequestID.empty()) o["requestId"] = n.RequestID;
  o["name"] = n.Name;
  o["annotations"] = ListJson(n.Annotations, [](const Annotation& a) {
    ojson x = ojson::object();
    x["annotation_name"] = a.AnnotationName;
    x["annotation_args"] = ListJson(a.AnnotationArgs, [](const AnnotationArg& arg) {
      return ojson{{"name", arg.Name}, {"value", arg.Value}};
    });
    return x;
  });
  o["type"] = n.Type;
  if (!n.TestFramework.empty()) o["test_framework"] = n.TestFramework;
  if (!n.Suites.empty()) {
    ojson arr = ojson::array();
    for (const auto& s : n.Suites) {
      ojson x = ojson::object();
      if (s.PreserveOrder) x["preserveOrder"] = true;
      if (!s.File.empty()) x["file"] = s.File;
      if (!s.DependsOnGroups.empty()) {
        ojson g = ojson::parse(s.DependsOnGroups, nullptr, false);
        if (!g.is_discarded() && !g.empty()) x["dependsOnGroups"] = g;
      }
      if (!s.TestName.empty()) x["testName"] = s.TestName;
      if (!s.SuiteName.empty()) x["suiteName"] = s.SuiteName;
      if (s.Enabled) x["enabled"] = *s.Enabled;
      if (s.Runnable) x["runnable"] = *s.Runnable;
      arr.push_back(std::move(x));
    }
    o["suites"] = std::move(arr);
  }
  if (n.Enabled) o["enabled"] = *n.Enabled;
  if (n.Runnable) o["runnable"] = *n.Runnable;
  o["runson"] = ListJson(n.RunsOn, [](const RunConfig& rc) {
    return ojson{{"os", rc.OS}, {"browser", rc.Browser}, {"version", rc.Version}};
  });
  return o;
}

}  // namespace

std::vector<std::string> TreeNode::GetAllRunsOnOS() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  CollectOS(*this, out, seen);
  return out;
}

std::vector<std::string> DiscoverResultV3::GetAllRunsOnOS() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& n : *this) CollectOS(n, out, seen);
  return out;
}

errs::Result<DiscoverResultV3> ParseDiscoverResultV3(std::string_view json_text) {
  try {
    json j = json::parse(json_text.begin(), json_text.end());
    if (!j.is_array()) return errs::Fail(errs::New("json: cannot unmarshal " + std::string(j.type_name()) + " into a list of test-tree nodes"));
    DiscoverResultV3 out;
    for (const auto& e : j) {
      if (e.is_null()) {
        out.emplace_back();
        continue;
      }
      if (!e.is_object()) return errs::Fail(errs::New("json: cannot unmarshal " + std::string(e.type_name()) + " into a test-tree node"));
      out.push_back(NodeFrom(e, 0));
    }
    return out;
  } catch (const Bad& b) {
    return errs::Fail(errs::New(b.what));
  } catch (const std::exception& e) {
    return errs::Fail(errs::New(std::string("json: ") + e.what()));
  }
}

std::string ToJson(const DiscoverResultV3& tree, int indent) {
  ojson arr = ojson::array();
  for (const auto& n : tree) arr.push_back(NodeJson(n));
  return arr.dump(indent, ' ', false, ojson::error_handler_t::replace);
}

errs::Result<TestFilterRequest> ParseTestFilterRequest(std::string_view json_text) {
  try {
    json j = json::parse(json_text.begin(), json_text.end());
    TestFilterRequest out;
    if (j.is_null()) return out;
    if (!j.is_object()) return errs::Fail(errs::New("json: cannot unmarshal " + std::string(j.type_name()) + " into a filter request"));
    Text(j, "filter", out.Filter);
    return out;
  } catch (const Bad& b) {
    return errs::Fail(errs::New(b.what));
  } catch (const std::exception& e) {
    return errs::Fail(errs::New(std::string("json: ") + e.what()));
  }
}

}  // namespace cindral::model
