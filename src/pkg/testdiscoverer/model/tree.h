// The version-3 test tree that the discovery engine writes as JSON: a list of
// nodes (packages, files, classes, suites, test functions), each naming the
// operating systems it runs on.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/error.h"

namespace cindral::model {

struct RunConfig {
  std::string OS;
  std::string Browser;
  std::string Version;
  bool operator==(const RunConfig&) const = default;
};

struct AnnotationArg {
  std::string Name;
  std::string Value;
  bool operator==(const AnnotationArg&) const = default;
};

struct Annotation {
  std::string AnnotationName;
  std::optional<std::vector<AnnotationArg>> AnnotationArgs;
  bool operator==(const Annotation&) const = default;
};

struct Suite {
  bool PreserveOrder = false;
  std::string File;
  // The "dependsOnGroups" object as compact JSON text; empty when absent. Nothing
  // here reads it, it only passes through.
  std::string DependsOnGroups;
  std::string TestName;
  std::string SuiteName;
  std::optional<bool> Enabled;
  std::optional<bool> Runnable;
  bool operator==(const Suite&) const = default;
};

struct TreeNode {
  std::optional<std::vector<TreeNode>> Children;  // absent: written as null
  std::string File;
  std::string RequestID;
  std::string Name;
  std::optional<std::vector<Annotation>> Annotations;
  std::string Type;
  std::string TestFramework;
  std::vector<Suite> Suites;
  std::optional<bool> Enabled;
  std::optional<bool> Runnable;
  std::optional<std::vector<RunConfig>> RunsOn;

  // The "os" of every runson entry of this node, then of its children (depth
  // first), each value once at its first place; empty values count.
  std::vector<std::string> GetAllRunsOnOS() const;
  bool operator==(const TreeNode&) const = default;
};

struct DiscoverResultV3 : std::vector<TreeNode> {
  using std::vector<TreeNode>::vector;
  // GetAllRunsOnOS over the top-level nodes in order, repeats removed.
  std::vector<std::string> GetAllRunsOnOS() const;

  // Turns every request id below the top level into the path of ids from the
  // top-level node ("<pkg>/<class>/<fn>") and keeps, at every level, only the
  // nodes of a test or suite type ("test_function", "suite", "suiteClass",
  // "suiteMethod", "suitePackage") and the nodes that keep a child. A children
  // list left without nodes becomes absent.
  void Clean();
  // Sorts the tree into four lists, appending: for a top-level node holding a
  // "suite", the node pruned to its "test_function" nodes (suites), to its
  // "suiteClass" nodes (classes) and to its "suiteMethod" nodes (methods); for
  // a top-level "package" without suites, each class child with its runnable
  // test functions (files). Each list, and every listed node's children, is
  // then sorted stably by lower-cased name. The tree itself is not changed.
  void Parse(DiscoverResultV3& suites, DiscoverResultV3& classes, DiscoverResultV3& methods,
             DiscoverResultV3& files) const;
};

// What a version-3 discovery gives: Parse's four lists. Its JSON form (the
// file "discovery.json", the discover endpoint's data) is a list of four
// single-key objects, "suites", "classes", "methods", "files" in this order,
// each list written as null when empty.
struct DiscoveryRespV3 {
  DiscoverResultV3 Suites;
  DiscoverResultV3 Classes;
  DiscoverResultV3 Methods;
  DiscoverResultV3 Files;
  bool operator==(const DiscoveryRespV3&) const = default;
};

// A tree from its JSON text; anything but a JSON list of nodes fails with the
// decoder's error.
errs::Result<DiscoverResultV3> ParseDiscoverResultV3(std::string_view json_text);
// The JSON form; indent < 0 writes one line, otherwise that many blanks per level.
std::string ToJson(const DiscoverResultV3& tree, int indent = -1);
std::string ToJson(const DiscoveryRespV3& resp, int indent = -1);
// The same JSON text handed to sink in pieces of about a megabyte, in order,
// so that a large tree is never held whole as text.
using JsonSink = std::function<void(std::string_view)>;
void WriteJson(const DiscoverResultV3& tree, int indent, const JsonSink& sink);
void WriteJson(const DiscoveryRespV3& resp, int indent, const JsonSink& sink);

// The body of a filter request: a query of the test-filter language.
struct TestFilterRequest {
  std::string Filter;  // "filter"
};

// A request from its JSON text: an object (or null) whose "filter", when
// present and not null, is a text. Anything else fails with the decoder's error.
errs::Result<TestFilterRequest> ParseTestFilterRequest(std::string_view json_text);

}  // namespace cindral::model
