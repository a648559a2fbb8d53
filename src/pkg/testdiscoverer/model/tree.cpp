#include "pkg/testdiscoverer/model/tree.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "pkg/core/thread.h"
#include "pkg/errs/errs.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/testdiscoverer/model/json_fields.h"
#include "pkg/utils/json_doc.h"
#include "pkg/utils/json_write.h"
#include "pkg/utils/text.h"

namespace cindral::model {

namespace {

using namespace jsonfields;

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

TreeNode NodeFrom(Value j, int depth) {
  if (depth > kMaxDepth) throw Bad{"json: test tree nested too deeply"};
  TreeNode n;
  List<TreeNode>(j, "children", n.Children, [&](Value e, TreeNode& c) { c = NodeFrom(e, depth + 1); });
  Text(j, "file", n.File);
  Text(j, "requestId", n.RequestID);
  Text(j, "name", n.Name);
  List<Annotation>(j, "annotations", n.Annotations, [](Value e, Annotation& a) {
    Text(e, "annotation_name", a.AnnotationName);
    List<AnnotationArg>(e, "annotation_args", a.AnnotationArgs, [](Value x, AnnotationArg& arg) {
      Text(x, "name", arg.Name);
      Text(x, "value", arg.Value);
    });
  });
  Text(j, "type", n.Type);
  Text(j, "test_framework", n.TestFramework);
  std::optional<std::vector<Suite>> suites;
  List<Suite>(j, "suites", suites, [depth](Value e, Suite& s) {
    Bool(e, "preserveOrder", s.PreserveOrder);
    Text(e, "file", s.File);
    if (Value groups = Member(e, "dependsOnGroups")) {
      if (!groups.IsObject()) throw Bad{"json: cannot unmarshal " + std::string(groups.TypeName()) + " into an object (key \"dependsOnGroups\")"};
      // The table is kept as text and written back value by value: both
      // recurse over its nesting, which counts within the tree's own bound.
      if (groups.NestedDeeperThan(kMaxDepth - depth)) throw Bad{"json: test tree nested too deeply"};
      // An empty table is written as none, so it is kept as none; any other
      // in the text the library's plain tree gave it, as it always was.
      if (groups.Size() > 0) groups.DumpAsPlainTreeTo(s.DependsOnGroups);
    }
    Text(e, "testName", s.TestName);
    Text(e, "suiteName", s.SuiteName);
    OptBool(e, "enabled", s.Enabled);
    OptBool(e, "runnable", s.Runnable);
  });
  if (suites) n.Suites = std::move(*suites);
  OptBool(j, "enabled", n.Enabled);
  OptBool(j, "runnable", n.Runnable);
  List<RunConfig>(j, "runson", n.RunsOn, [](Value e, RunConfig& rc) {
    Text(e, "os", rc.OS);
    Text(e, "browser", rc.Browser);
    Text(e, "version", rc.Version);
  });
  return n;
}

// Writes the JSON text straight into one buffer, in the same form as the
// library's dump: a tree of a hundred megabytes is written without building
// a document of it first.
class TreeWriter : public utils::JsonTextWriter {
 public:
  TreeWriter(std::string& out, int indent, const JsonSink* sink = nullptr) : JsonTextWriter(out, indent), sink_(sink) {}
  // Hands what is left to the sink.
  void Flush() {
    if (sink_ && !out_.empty()) (*sink_)(out_);
    out_.clear();
  }

  void Nodes(const std::vector<TreeNode>& nodes, int depth) {
    List(nodes, depth, [&](const TreeNode& n, int d) { Node(n, d); });
  }
  void Nodes(const std::optional<std::vector<TreeNode>>& nodes, int depth) {
    if (!nodes) return Null();
    Nodes(*nodes, depth);
  }

  // One object with a single key holding nodes (null when empty).
  void SingleKey(std::string_view key, const std::vector<TreeNode>& nodes, int depth) {
    Open('{');
    Key(key, depth + 1, true);
    if (nodes.empty()) Null();
    else Nodes(nodes, depth + 1);
    Close('}', depth);
  }

 private:
  void Node(const TreeNode& n, int d) {
    Open('{');
    Key("children", d + 1, true);
    Nodes(n.Children, d + 1);
    if (!n.File.empty()) TextMember("file", n.File, d + 1);
    if (!n.RequestID.empty()) TextMember("requestId", n.RequestID, d + 1);
    TextMember("name", n.Name, d + 1);
    Key("annotations", d + 1);
    List(n.Annotations, d + 1, [&](const Annotation& a, int ad) {
      Open('{');
      TextMember("annotation_name", a.AnnotationName, ad + 1, true);
      Key("annotation_args", ad + 1);
      List(a.AnnotationArgs, ad + 1, [&](const AnnotationArg& arg, int gd) {
        Open('{');
        TextMember("name", arg.Name, gd + 1, true);
        TextMember("value", arg.Value, gd + 1);
        Close('}', gd);
      });
      Close('}', ad);
    });
    TextMember("type", n.Type, d + 1);
    if (!n.TestFramework.empty()) TextMember("test_framework", n.TestFramework, d + 1);
    if (!n.Suites.empty()) {
      Key("suites", d + 1);
      List(n.Suites, d + 1, [&](const Suite& s, int sd) { SuiteEntry(s, sd); });
    }
    if (n.Enabled) BoolMember("enabled", *n.Enabled, d + 1);
    if (n.Runnable) BoolMember("runnable", *n.Runnable, d + 1);
    Key("runson", d + 1);
    List(n.RunsOn, d + 1, [&](const RunConfig& rc, int rd) {
      Open('{');
      TextMember("os", rc.OS, rd + 1, true);
      TextMember("browser", rc.Browser, rd + 1);
      TextMember("version", rc.Version, rd + 1);
      Close('}', rd);
    });
    Close('}', d);
    if (sink_ && out_.size() >= kPiece) Flush();
  }

  void SuiteEntry(const Suite& s, int d) {
    // The table's text came from the reader, nested within the tree's bound.
    utils::JsonDoc table;
    if (!s.DependsOnGroups.empty()) {
      if (auto doc = utils::JsonDoc::Parse(s.DependsOnGroups, kMaxDepth)) table = std::move(*doc);
    }
    const Value groups = table.Root();
    const bool withGroups = groups && groups.IsObject() && groups.Size() > 0;
    if (!s.PreserveOrder && s.File.empty() && !withGroups && s.TestName.empty() && s.SuiteName.empty() &&
        !s.Enabled && !s.Runnable) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    bool first = true;
    if (s.PreserveOrder) BoolMember("preserveOrder", true, d + 1, std::exchange(first, false));
    if (!s.File.empty()) TextMember("file", s.File, d + 1, std::exchange(first, false));
    if (withGroups) {
      Key("dependsOnGroups", d + 1, std::exchange(first, false));
      AnyValue(groups, d + 1);
    }
    if (!s.TestName.empty()) TextMember("testName", s.TestName, d + 1, std::exchange(first, false));
    if (!s.SuiteName.empty()) TextMember("suiteName", s.SuiteName, d + 1, std::exchange(first, false));
    if (s.Enabled) BoolMember("enabled", *s.Enabled, d + 1, std::exchange(first, false));
    if (s.Runnable) BoolMember("runnable", *s.Runnable, d + 1, std::exchange(first, false));
    Close('}', d);
  }

  // Any decoded value (the suite's group table passes through as it came).
  void AnyValue(Value v, int d) {
    if (v.IsObject()) {
      if (v.Size() == 0) {
        out_ += "{}";
        return;
      }
      out_ += '{';
      bool first = true;
      for (const auto& [k, item] : v.Entries()) {
        Key(k, d + 1, std::exchange(first, false));
        AnyValue(item, d + 1);
      }
      Close('}', d);
    } else if (v.IsArray()) {
      std::vector<Value> items;
      items.reserve(v.Size());
      for (Value item : v.Elements()) items.push_back(item);
      List(items, d, [&](Value item, int id) { AnyValue(item, id); });
    } else if (v.IsString()) {
      String(v.String());
    } else {
      v.DumpTo(out_);
    }
  }

  static constexpr std::size_t kPiece = 1 << 20;

  const JsonSink* sink_;
};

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

namespace {

// The elements of a JSON list as text spans, found by a scan that follows
// strings and nesting only; nothing when the text is not plainly one list of
// non-empty elements (the full decoder then says what is wrong).
std::optional<std::vector<std::string_view>> TopLevelElements(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t i = 0;
  while (i < text.size() && blank(text[i])) ++i;
  if (i == text.size() || text[i] != '[') return std::nullopt;
  std::vector<std::string_view> out;
  std::size_t start = ++i;
  int depth = 0;
  auto take = [&](std::size_t end) {
    std::string_view e = text.substr(start, end - start);
    while (!e.empty() && blank(e.front())) e.remove_prefix(1);
    while (!e.empty() && blank(e.back())) e.remove_suffix(1);
    out.push_back(e);
    return !e.empty();
  };
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      if (i >= text.size()) return std::nullopt;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == ']') {
      const bool empty = out.empty() && text.substr(start, i - start).find_first_not_of(" \t\n\r") == std::string_view::npos;
      if (!empty && !take(i)) return std::nullopt;
      for (++i; i < text.size(); ++i)
        if (!blank(text[i])) return std::nullopt;
      return out;
    } else if (c == ',' && depth == 0) {
      if (!take(i)) return std::nullopt;
      start = i + 1;
    } else if (c == '}') {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// One element of the list: a node, or an empty one for null.
TreeNode ElementFrom(Value e) {
  if (e.IsNull()) return TreeNode{};
  if (!e.IsObject()) throw Bad{"json: cannot unmarshal " + std::string(e.TypeName()) + " into a test-tree node"};
  return NodeFrom(e, 0);
}

// The reading of a JSON text: its document (in the blocks of recycled), or
// the decoder's error as Bad.
utils::JsonDoc ReadDocument(std::string_view text, utils::JsonDoc recycled = {}) {
  auto doc = utils::JsonDoc::Parse(text, kAnyDepth, std::move(recycled));
  if (!doc) throw Bad{"json: " + doc.error().Text()};
  return std::move(*doc);
}

// A large list is decoded in slices of whole elements on several tasks, each
// element read into a document of its own; nothing when any slice fails to
// decode, so that the caller's own decoding gives the error just as it would
// for the whole text. Throws std::bad_alloc when memory ran short on any task.
constexpr std::size_t kParallelBytes = 1u << 20;

std::optional<DiscoverResultV3> ParseInSlices(std::string_view json_text) {
  const unsigned tasks = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
  if (json_text.size() < kParallelBytes || tasks < 2) return std::nullopt;
  auto elements = TopLevelElements(json_text);
  if (!elements || elements->size() < 2) return std::nullopt;

  DiscoverResultV3 out(elements->size());
  enum : char { kDecoded, kFailed, kShort };
  std::vector<char> ends(tasks, kDecoded);
  // Any slice's end is the end of all: the others stop at their next element.
  std::atomic<bool> stop{false};
  auto decode = [&](std::size_t first, std::size_t last, unsigned t) noexcept {
    try {
      utils::JsonDoc doc;
      for (std::size_t k = first; k < last && !stop.load(std::memory_order_relaxed); ++k) {
        doc = ReadDocument((*elements)[k], std::move(doc));
        out[k] = ElementFrom(doc.Root());
      }
    } catch (const std::bad_alloc&) {
      ends[t] = kShort;
      stop = true;
    } catch (...) {
      ends[t] = kFailed;
      stop = true;
    }
  };
  {
    // Slices of about equal bytes, each a run of whole elements.
    const std::size_t share = json_text.size() / tasks + 1;
    std::vector<std::jthread> workers;
    workers.reserve(tasks);
    std::size_t first = 0;
    for (unsigned t = 0; t < tasks && first < elements->size(); ++t) {
      std::size_t last = first, bytes = 0;
      while (last < elements->size() && (bytes < share || last == first)) bytes += (*elements)[last++].size();
      if (t + 1 == tasks) last = elements->size();
      // A task that cannot be started (short of memory, or of threads) has
      // its slice decoded here.
      auto worker = core::StartThread("the test tree's reading", [&decode, first, last, t] { decode(first, last, t); });
      if (worker) workers.push_back(std::move(*worker));
      else decode(first, last, t);
      first = last;
    }
  }
  if (std::find(ends.begin(), ends.end(), kShort) != ends.end()) throw std::bad_alloc();
  if (std::find(ends.begin(), ends.end(), kFailed) != ends.end()) return std::nullopt;
  return out;
}

DiscoverResultV3 ParseWhole(std::string_view json_text) {
  const utils::JsonDoc doc = ReadDocument(json_text);
  const Value list = doc.Root();
  if (!list.IsArray()) throw Bad{"json: cannot unmarshal " + std::string(list.TypeName()) + " into a list of test-tree nodes"};
  DiscoverResultV3 out;
  out.reserve(list.Size());
  for (Value e : list.Elements()) out.push_back(ElementFrom(e));
  return out;
}

}  // namespace

errs::Result<DiscoverResultV3> ParseDiscoverResultV3(std::string_view json_text) {
  // Read into compact documents rather than the JSON library's tree: a lack
  // of memory leaves them with nothing to undo, so it comes back as an error.
  try {
    if (auto sliced = ParseInSlices(json_text)) return std::move(*sliced);
    return ParseWhole(json_text);
  } catch (const Bad& b) {
    return errs::Fail(errs::New(b.what));
  } catch (const std::bad_alloc&) {
    return errs::Fail(errs::OutOfMemory("json"));
  } catch (const std::exception& e) {
    return errs::Fail(errs::New(std::string("json: ") + e.what()));
  }
}

void WriteJson(const DiscoverResultV3& tree, int indent, const JsonSink& sink) {
  std::string out;
  TreeWriter w(out, indent, &sink);
  w.Nodes(tree, 0);
  w.Flush();
}

void WriteJson(const DiscoveryRespV3& resp, int indent, const JsonSink& sink) {
  std::string out;
  TreeWriter w(out, indent, &sink);
  const std::vector<std::pair<std::string_view, const DiscoverResultV3*>> maps = {
      {"suites", &resp.Suites}, {"classes", &resp.Classes}, {"methods", &resp.Methods}, {"files", &resp.Files}};
  w.List(maps, 0, [&](const auto& entry, int d) { w.SingleKey(entry.first, *entry.second, d); });
  w.Flush();
}

std::string ToJson(const DiscoverResultV3& tree, int indent) {
  std::string out;
  WriteJson(tree, indent, [&](std::string_view piece) { out += piece; });
  return out;
}

std::string ToJson(const DiscoveryRespV3& resp, int indent) {
  std::string out;
  WriteJson(resp, indent, [&](std::string_view piece) { out += piece; });
  return out;
}

errs::Result<TestFilterRequest> ParseTestFilterRequest(std::string_view json_text) {
  auto doc = utils::JsonDoc::Parse(json_text);
  if (!doc) return errs::Fail(errs::New("json: " + doc.error().Text()));
  const utils::JsonDoc::Value j = doc->Root();
  TestFilterRequest out;
  if (j.IsNull()) return out;
  if (!j.IsObject()) {
    return errs::Fail(errs::New("json: cannot unmarshal " + std::string(j.TypeName()) + " into a filter request"));
  }
  if (auto filter = j.Find("filter"); filter && !filter.IsNull()) {
    if (!filter.IsString()) {
      return errs::Fail(errs::New(
          gofmt::Sprintf("json: cannot unmarshal %s into string (key %q)", std::string(filter.TypeName()), "filter")));
    }
    out.Filter = filter.String();
  }
  return out;
}

}  // namespace cindral::model
