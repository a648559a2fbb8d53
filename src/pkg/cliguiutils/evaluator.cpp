#include "pkg/cliguiutils/evaluator.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>

#include "pkg/utils/casefold.h"

namespace cindral::cliguiutils {

using model::TreeNode;
using utils::FoldHash;
using utils::LowerNeedle;

namespace {

// ---------------------------------------------------------------------------
// Building the result tree. Both the text form (ids as written) and the indexed
// form below end in the same structure: one entry per result node, which either
// stands for its tree node's whole subtree or for the node's own fields plus the
// listed children.

struct Built {
  const TreeNode* src;
  bool whole = false;
  std::vector<int> kids;
};

// A copy of everything but the children, which become an empty list.
TreeNode ownFields(const TreeNode& n) {
  TreeNode out;
  out.Children.emplace();
  out.File = n.File;
  out.RequestID = n.RequestID;
  out.Name = n.Name;
  out.Annotations = n.Annotations;
  out.Type = n.Type;
  out.TestFramework = n.TestFramework;
  out.Suites = n.Suites;
  out.Enabled = n.Enabled;
  out.Runnable = n.Runnable;
  out.RunsOn = n.RunsOn;
  return out;
}

TreeNode materialize(const std::vector<Built>& built, int at) {
  const Built& b = built[at];
  if (b.whole) return Evaluator::deepCopyTree(*b.src);
  TreeNode out = ownFields(*b.src);
  out.Children->reserve(b.kids.size());
  for (int k : b.kids) out.Children->push_back(materialize(built, k));
  return out;
}

// Links the nodes along one id's way into the result; `named` when the way
// reached the id's last segment, whose node then carries its whole subtree.
// `childOf` finds the result child of a result node for a way element, or -1;
// `sourceOf` gives a way element's tree node.
template <class Way, class ChildOf, class SourceOf>
void insertIntoResultTree(std::vector<Built>& built, const Way& way, bool named, ChildOf childOf, SourceOf sourceOf) {
  int cur = 0;
  for (const auto& step : way) {
    // Below a whole subtree everything is present already.
    if (built[cur].whole) return;
    int next = childOf(cur, step);
    if (next < 0) {
      next = static_cast<int>(built.size());
      built.push_back(Built{sourceOf(step), false, {}});
      built[cur].kids.push_back(next);
    }
    cur = next;
  }
  if (named && !way.empty()) built[cur].whole = true;
}

std::vector<std::string_view> splitSegments(std::string_view id) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = id.find('/', start);
    out.push_back(id.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

const TreeNode* firstChildWithRequestID(const TreeNode& n, std::string_view rid) {
  if (!n.Children) return nullptr;
  for (const auto& c : *n.Children)
    if (c.RequestID == rid) return &c;
  return nullptr;
}

// The tree nodes along an id's way below the root; the flag tells whether the way
// reached the last segment.
std::pair<std::vector<const TreeNode*>, bool> processPathSegments(const TreeNode& root, std::string_view id) {
  std::vector<std::string_view> segments = splitSegments(id);
  if (!segments.empty() && segments.front() == root.RequestID) segments.erase(segments.begin());
  std::vector<const TreeNode*> way;
  const TreeNode* at = &root;
  for (auto seg : segments) {
    at = firstChildWithRequestID(*at, seg);
    if (!at) return {std::move(way), false};
    way.push_back(at);
  }
  return {std::move(way), true};
}

// ---------------------------------------------------------------------------
// Matching one comparison's value, prepared once for many nodes.

class ValueTest {
 public:
  ValueTest(TokenType op, std::string_view value) : op_(op), value_(value), needle_(value) {}

  bool operator()(std::string_view fieldValue) const {
    switch (op_) {
      case TokenEqual:
        return utils::EqualFoldUnicode(fieldValue, value_);
      case TokenNotEqual:
        return !utils::EqualFoldUnicode(fieldValue, value_);
      case TokenContains:
        return needle_.FoundIn(fieldValue);
      case TokenNotContains:
        return !needle_.FoundIn(fieldValue);
      default:
        return false;
    }
  }

 private:
  TokenType op_;
  std::string_view value_;
  LowerNeedle needle_;
};

std::string_view scalarField(const TreeNode& n, std::string_view field) {
  if (field == "name") return n.Name;
  if (field == "path") return n.File;
  if (field == "type") return n.Type;
  if (field == "test_framework") return n.TestFramework;
  return {};
}

template <class F>
void forEachFieldValue(const TreeNode& n, std::string_view field, F each) {
  if (field == "annotation_name") {
    if (n.Annotations)
      for (const auto& a : *n.Annotations)
        if (!a.AnnotationName.empty() && each(std::string_view(a.AnnotationName))) return;
    return;
  }
  if (std::string_view v = scalarField(n, field); !v.empty()) each(v);
}

// Every non-empty value of the field goes to the test; the node matches as soon
// as one value does.
bool matchesField(const TreeNode& n, std::string_view field, const ValueTest& test) {
  bool found = false;
  forEachFieldValue(n, field, [&](std::string_view v) { return found = test(v); });
  return found;
}

// "<type>.<field>" with exactly one dot.
bool splitPath(std::string_view path, std::string_view& type, std::string_view& field) {
  const size_t dot = path.find('.');
  if (dot == std::string_view::npos || path.find('.', dot + 1) != std::string_view::npos) return false;
  type = path.substr(0, dot);
  field = path.substr(dot + 1);
  return true;
}

}  // namespace

struct PreparedComparison {
  std::string_view type, field;  // empty type: the path is not "<type>.<field>"
  ValueTest test;
  uint64_t foldHash = 0;
  int indexSlot = -1;  // an "=" answered through the per-tree index of this slot
};

struct PreparedQuery {
  std::unordered_map<const QueryNode*, PreparedComparison> comparisons;
  // Type and field of the "=" comparisons that occur more than once: a filter
  // text listing many tests looks its values up instead of walking the tree each.
  std::vector<std::pair<std::string_view, std::string_view>> indexSlots;

  explicit PreparedQuery(const QueryNode* query) {
    std::map<std::pair<std::string_view, std::string_view>, int> equalUses;
    std::vector<const QueryNode*> pending{query};
    while (!pending.empty()) {
      const QueryNode* q = pending.back();
      pending.pop_back();
      if (!q) continue;
      if (q->Type != NodeComparison) {
        pending.push_back(q->Left.get());
        pending.push_back(q->Right.get());
        continue;
      }
      std::string_view type, field;
      if (!q->Left || !q->Right || !splitPath(q->Left->Field, type, field)) type = field = {};
      PreparedComparison c{type, field, ValueTest(q->Operator, q->Right ? q->Right->Value : std::string_view()), 0, -1};
      if (q->Operator == TokenEqual && !type.empty()) {
        c.foldHash = FoldHash(q->Right->Value);
        ++equalUses[{type, field}];
      }
      comparisons.emplace(q, std::move(c));
    }
    for (auto& [q, c] : comparisons) {
      if (q->Operator != TokenEqual || c.type.empty() || equalUses[{c.type, c.field}] < 2) continue;
      const auto key = std::make_pair(c.type, c.field);
      auto it = std::find(indexSlots.begin(), indexSlots.end(), key);
      c.indexSlot = static_cast<int>(it - indexSlots.begin());
      if (it == indexSlots.end()) indexSlots.push_back(key);
    }
  }
};

namespace {

// ---------------------------------------------------------------------------
// Per-id scratch marks, cleared in constant time by moving to a new epoch.

class IdMarks {
 public:
  void reset(size_t n) {
    if (stamp_.size() < n) stamp_.resize(n, 0);
    ++epoch_;
  }
  bool has(int id) const { return stamp_[id] == epoch_; }
  // True when the id was not marked yet.
  bool set(int id) {
    if (stamp_[id] == epoch_) return false;
    stamp_[id] = epoch_;
    return true;
  }

 private:
  std::vector<uint32_t> stamp_;
  uint32_t epoch_ = 0;
};

class IdPositions {
 public:
  void reset(size_t n) {
    marks_.reset(n);
    if (pos_.size() < n) pos_.resize(n);
  }
  void put(int id, int pos) {
    marks_.set(id);
    pos_[id] = pos;
  }
  int get(int id) const { return marks_.has(id) ? pos_[id] : -1; }

 private:
  IdMarks marks_;
  std::vector<int> pos_;
};

// ---------------------------------------------------------------------------
// One evaluation over one tree. The tree is walked once in pre-order; each node
// gets a number and an id. Distinct ids are numbered through a trie of their
// "/"-separated segments, so two ids are related exactly when one's trie node lies
// on the other's way up, and the empty id is trie node 0.

using IdList = std::vector<int>;

struct WalkNode {
  const TreeNode* node;
  int parent;  // -1 for the root
  int end;     // one past the last node of its subtree
  int id;
};

struct IdNode {
  int parent;  // -1 for the empty id
  std::string_view segment;
};

class Evaluation {
 public:
  Evaluation(const TreeNode& root, const PreparedQuery& prepared);

  IdList collectMatchingIDs(const QueryNode* q);
  std::optional<TreeNode> buildTreeFromIDs(const IdList& ids);
  std::string idText(int id) const;

 private:
  int intern(int from, std::string_view requestID);
  int internSegment(int parent, std::string_view segment);
  IdList handleBinaryNode(const QueryNode* q);
  IdList handleUnaryNode(const QueryNode* q);
  IdList handleComparisonNode(const QueryNode* q);
  IdList intersectMatchingIDs(const IdList& left, const IdList& right);
  IdList unionMatchingIDs(const IdList& left, const IdList& right);

  struct Pair {
    int left, right;  // list positions
    int id;           // AND: the deeper id; OR: the shallower id
  };
  std::vector<Pair> relatedPairs(const IdList& left, const IdList& right, bool deeper);

  const std::vector<int>& nodesOfType(std::string_view type);
  const std::vector<std::pair<uint64_t, int>>& equalIndex(int slot);
  bool wayOf(int id, std::vector<int>& way);

  const TreeNode& root_;
  const PreparedQuery& prepared_;
  std::vector<WalkNode> walk_;
  std::vector<IdNode> ids_;
  // Per id: the walk node that the tree building reaches by the id's segments,
  // when the walk could tell; -1 otherwise.
  std::vector<int> reached_;

  // Open-addressing table of (parent id, segment) -> id.
  struct Slot {
    uint64_t hash;
    int id;  // -1: free
  };
  std::vector<Slot> slots_;

  std::map<std::string_view, std::vector<int>, std::less<>> byType_;
  // Per index slot: (fold hash of a value, walk node), sorted.
  std::vector<std::optional<std::vector<std::pair<uint64_t, int>>>> equalIndex_;

  IdMarks seen_, marked_, below_;
  IdPositions posLeft_, posRight_;
};

uint64_t segmentHash(int parent, std::string_view segment) {
  return std::hash<std::string_view>{}(segment) ^ (static_cast<uint64_t>(parent) * 0x9E3779B97F4A7C15ull);
}

int Evaluation::internSegment(int parent, std::string_view segment) {
  if (ids_.size() * 2 >= slots_.size()) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<size_t>(64, old.size() * 2), Slot{0, -1});
    const size_t mask = slots_.size() - 1;
    for (const Slot& e : old) {
      if (e.id < 0) continue;
      size_t i = e.hash & mask;
      while (slots_[i].id >= 0) i = (i + 1) & mask;
      slots_[i] = e;
    }
  }
  const uint64_t h = segmentHash(parent, segment);
  const size_t mask = slots_.size() - 1;
  size_t i = h & mask;
  for (; slots_[i].id >= 0; i = (i + 1) & mask) {
    const Slot& e = slots_[i];
    if (e.hash == h && ids_[e.id].parent == parent && ids_[e.id].segment == segment) return e.id;
  }
  const int id = static_cast<int>(ids_.size());
  slots_[i] = Slot{h, id};
  ids_.push_back(IdNode{parent, segment});
  reached_.push_back(-1);
  return id;
}

int Evaluation::intern(int from, std::string_view requestID) {
  if (from == 0 && requestID.empty()) return 0;
  size_t start = 0;
  for (;;) {
    const size_t slash = requestID.find('/', start);
    if (slash == std::string_view::npos) return internSegment(from, requestID.substr(start));
    from = internSegment(from, requestID.substr(start, slash - start));
    start = slash + 1;
  }
}

Evaluation::Evaluation(const TreeNode& root, const PreparedQuery& prepared) : root_(root), prepared_(prepared) {
  ids_.push_back(IdNode{-1, {}});
  reached_.push_back(-1);
  equalIndex_.resize(prepared.indexSlots.size());
  // Pre-order walk; children are pushed in reverse so the first comes out first.
  std::vector<std::pair<const TreeNode*, int>> stack{{&root, -1}};
  const bool rootPlain = root.RequestID.find('/') == std::string::npos;
  while (!stack.empty()) {
    auto [node, parent] = stack.back();
    stack.pop_back();
    const int at = static_cast<int>(walk_.size());
    // A child's id continues its parent's, or starts afresh under an empty one.
    const int parentID = parent < 0 ? 0 : walk_[parent].id;
    const int id = intern(parentID, node->RequestID);
    walk_.push_back(WalkNode{node, parent, at + 1, id});
    // The tree building follows an id from the root, taking at each segment the
    // first child with that request id. When this node's parent is where its
    // parent's id leads, this node is where its own id leads, provided it is the
    // first such child and its request id is a single segment.
    if (parent < 0) {
      if (id != 0 && rootPlain) reached_[id] = 0;
    } else if (id != 0 && reached_[id] < 0 && node->RequestID.find('/') == std::string::npos &&
               (parent == 0 ? rootPlain : (parentID != 0 && reached_[parentID] == parent))) {
      reached_[id] = at;
    }
    if (node->Children)
      for (auto it = node->Children->rbegin(); it != node->Children->rend(); ++it) stack.emplace_back(&*it, at);
  }
  for (int i = static_cast<int>(walk_.size()) - 1; i > 0; --i) {
    const int p = walk_[i].parent;
    walk_[p].end = std::max(walk_[p].end, walk_[i].end);
  }
}

std::string Evaluation::idText(int id) const {
  std::vector<std::string_view> segments;
  for (int at = id; at > 0; at = ids_[at].parent) segments.push_back(ids_[at].segment);
  std::string out;
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    if (it != segments.rbegin()) out += '/';
    out += *it;
  }
  return out;
}

IdList Evaluation::collectMatchingIDs(const QueryNode* q) {
  if (!q) return {};
  switch (q->Type) {
    case NodeBinary:
      return handleBinaryNode(q);
    case NodeUnary:
      return handleUnaryNode(q);
    case NodeComparison:
      return handleComparisonNode(q);
    default:
      return {};
  }
}

// A chain of one operator is a long left spine; it is folded in a loop, left
// first, instead of one stack frame per link.
IdList Evaluation::handleBinaryNode(const QueryNode* q) {
  std::vector<const QueryNode*> spine;
  const QueryNode* n = q;
  for (; n && n->Type == NodeBinary; n = n->Left.get()) spine.push_back(n);
  IdList acc = collectMatchingIDs(n);
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    IdList right = collectMatchingIDs((*it)->Right.get());
    switch ((*it)->Operator) {
      case TokenAnd:
        acc = intersectMatchingIDs(acc, right);
        break;
      case TokenOr:
        acc = unionMatchingIDs(acc, right);
        break;
      default:
        acc.clear();
        break;
    }
  }
  return acc;
}

IdList Evaluation::handleUnaryNode(const QueryNode* q) {
  if (q->Operator != TokenNot) return {};
  const IdList operand = collectMatchingIDs(q->Right.get());
  IdList out;
  // The empty id is related to every id here: with it among the operand ids
  // every node is related, and none is kept.
  for (int id : operand)
    if (id == 0) return out;
  marked_.reset(ids_.size());  // operand ids
  below_.reset(ids_.size());   // operand ids and every id above one
  for (int id : operand) {
    marked_.set(id);
    for (int at = id; at > 0 && below_.set(at);) at = ids_[at].parent;
  }
  const auto related = [&](int id) {
    if (id == 0) return !operand.empty();
    if (below_.has(id)) return true;
    for (int at = ids_[id].parent; at > 0; at = ids_[at].parent)
      if (marked_.has(at)) return true;
    return false;
  };
  seen_.reset(ids_.size());
  for (int i = 0; i < static_cast<int>(walk_.size());) {
    const int id = walk_[i].id;
    if (related(id)) {
      ++i;
      continue;
    }
    if (seen_.set(id)) out.push_back(id);
    i = walk_[i].end;
  }
  return out;
}

const std::vector<int>& Evaluation::nodesOfType(std::string_view type) {
  if (auto it = byType_.find(type); it != byType_.end()) return it->second;
  std::vector<int> nodes;
  for (int i = 0; i < static_cast<int>(walk_.size()); ++i)
    if (walk_[i].node->Type == type) nodes.push_back(i);
  return byType_.emplace(type, std::move(nodes)).first->second;
}

const std::vector<std::pair<uint64_t, int>>& Evaluation::equalIndex(int slot) {
  auto& index = equalIndex_[slot];
  if (index) return *index;
  const auto [type, field] = prepared_.indexSlots[slot];
  index.emplace();
  for (int i : nodesOfType(type))
    forEachFieldValue(*walk_[i].node, field, [&](std::string_view v) {
      index->emplace_back(FoldHash(v), i);
      return false;
    });
  std::sort(index->begin(), index->end());
  return *index;
}

IdList Evaluation::handleComparisonNode(const QueryNode* q) {
  IdList out;
  const auto found = prepared_.comparisons.find(q);
  if (found == prepared_.comparisons.end() || found->second.type.empty()) return out;
  const PreparedComparison& c = found->second;
  seen_.reset(ids_.size());
  if (c.indexSlot >= 0) {
    // Candidates by the hash of the folded value, confirmed by the comparison
    // itself; in walk order, as the sort keeps it within one hash.
    const auto& index = equalIndex(c.indexSlot);
    auto it = std::lower_bound(index.begin(), index.end(), std::make_pair(c.foldHash, -1));
    for (; it != index.end() && it->first == c.foldHash; ++it)
      if (matchesField(*walk_[it->second].node, c.field, c.test) && seen_.set(walk_[it->second].id))
        out.push_back(walk_[it->second].id);
    return out;
  }
  for (int i : nodesOfType(c.type))
    if (matchesField(*walk_[i].node, c.field, c.test) && seen_.set(walk_[i].id)) out.push_back(walk_[i].id);
  return out;
}

// Every related pair of a left and a right id, ordered as the left list in the
// outer loop and the right list in the inner one would meet them. Found by
// walking up from each id, so the cost follows the list lengths and the pairs.
std::vector<Evaluation::Pair> Evaluation::relatedPairs(const IdList& left, const IdList& right, bool deeper) {
  posLeft_.reset(ids_.size());
  posRight_.reset(ids_.size());
  for (int i = 0; i < static_cast<int>(left.size()); ++i)
    if (left[i] != 0) posLeft_.put(left[i], i);
  for (int j = 0; j < static_cast<int>(right.size()); ++j)
    if (right[j] != 0) posRight_.put(right[j], j);
  std::vector<Pair> pairs;
  // Right ids equal to or above a left id.
  for (int i = 0; i < static_cast<int>(left.size()); ++i)
    for (int at = left[i]; at > 0; at = ids_[at].parent)
      if (int j = posRight_.get(at); j >= 0) pairs.push_back(Pair{i, j, deeper ? left[i] : at});
  // Left ids strictly above a right id.
  for (int j = 0; j < static_cast<int>(right.size()); ++j)
    if (right[j] != 0)
      for (int at = ids_[right[j]].parent; at > 0; at = ids_[at].parent)
        if (int i = posLeft_.get(at); i >= 0) pairs.push_back(Pair{i, j, deeper ? right[j] : at});
  std::sort(pairs.begin(), pairs.end(),
            [](const Pair& a, const Pair& b) { return a.left != b.left ? a.left < b.left : a.right < b.right; });
  return pairs;
}

// AND: for every related pair, the deeper id, once.
IdList Evaluation::intersectMatchingIDs(const IdList& left, const IdList& right) {
  IdList out;
  if (left.empty() || right.empty()) return out;
  const std::vector<Pair> pairs = relatedPairs(left, right, true);
  seen_.reset(ids_.size());
  for (const Pair& p : pairs)
    if (seen_.set(p.id)) out.push_back(p.id);
  return out;
}

// OR: a related pair whose shallower id is not yet marked adds that id and marks
// both; a left id left unmarked follows its pairs; unmarked right ids come last.
// Unrelated pairs do nothing, so only the related ones are visited.
IdList Evaluation::unionMatchingIDs(const IdList& left, const IdList& right) {
  const std::vector<Pair> pairs = relatedPairs(left, right, false);
  marked_.reset(ids_.size());
  IdList out;
  out.reserve(left.size() + right.size());
  size_t k = 0;
  for (int i = 0; i < static_cast<int>(left.size()); ++i) {
    for (; k < pairs.size() && pairs[k].left == i; ++k) {
      if (marked_.has(pairs[k].id)) continue;
      out.push_back(pairs[k].id);
      marked_.set(left[i]);
      marked_.set(right[pairs[k].right]);
    }
    if (!marked_.has(left[i])) out.push_back(left[i]);
  }
  for (int id : right)
    if (!marked_.has(id)) out.push_back(id);
  return out;
}

// The walk nodes along an id's way below the root; true when the way reached
// the id's last segment.
bool Evaluation::wayOf(int id, std::vector<int>& way) {
  way.clear();
  if (const int at = reached_[id]; at >= 0) {
    for (int i = at; i > 0; i = walk_[i].parent) way.push_back(i);
    std::reverse(way.begin(), way.end());
    return true;
  }
  std::vector<std::string_view> segments;
  if (id == 0) segments.push_back({});
  for (int at = id; at > 0; at = ids_[at].parent) segments.push_back(ids_[at].segment);
  std::reverse(segments.begin(), segments.end());
  size_t first = !segments.empty() && segments.front() == root_.RequestID ? 1 : 0;
  int cur = 0;
  for (size_t s = first; s < segments.size(); ++s) {
    int child = cur + 1;
    while (child < walk_[cur].end && walk_[child].node->RequestID != segments[s]) child = walk_[child].end;
    if (child >= walk_[cur].end) return false;
    way.push_back(child);
    cur = child;
  }
  return true;
}

std::optional<TreeNode> Evaluation::buildTreeFromIDs(const IdList& ids) {
  if (ids.empty()) return std::nullopt;
  const int rootID = walk_[0].id;
  for (int id : ids)
    if (id == rootID) return Evaluator::deepCopyTree(root_);
  // Result nodes by walk node: the first child with a request id is the only one
  // the building ever enters, so a tree node has at most one result node.
  std::vector<int> resultOf(walk_.size(), -1);
  std::vector<Built> built{Built{&root_, false, {}}};
  std::vector<int> way;
  for (int id : ids) {
    const bool named = wayOf(id, way);
    insertIntoResultTree(
        built, way, named,
        [&](int, int node) {
          if (resultOf[node] >= 0) return resultOf[node];
          resultOf[node] = static_cast<int>(built.size());
          return -1;
        },
        [&](int node) { return walk_[node].node; });
  }
  return materialize(built, 0);
}

}  // namespace

Evaluator::Evaluator(const QueryNode* query) : query_(query), prepared_(std::make_shared<PreparedQuery>(query)) {}

Evaluator NewEvaluator(const QueryNode* query) { return Evaluator(query); }

std::optional<TreeNode> Evaluator::FindMatches(const TreeNode* root) const {
  if (!root) return std::nullopt;
  Evaluation ev(*root, *prepared_);
  return ev.buildTreeFromIDs(ev.collectMatchingIDs(query_));
}

std::vector<std::string> Evaluator::collectMatchingIDs(const QueryNode* node, const TreeNode& root) const {
  std::shared_ptr<const PreparedQuery> prepared = node == query_ ? prepared_ : std::make_shared<PreparedQuery>(node);
  Evaluation ev(root, *prepared);
  std::vector<std::string> out;
  for (int id : ev.collectMatchingIDs(node)) out.push_back(ev.idText(id));
  return out;
}

std::optional<TreeNode> Evaluator::buildTreeFromIDs(const TreeNode* root, const std::vector<std::string>& ids) {
  if (!root || ids.empty()) return std::nullopt;
  for (const auto& id : ids)
    if (id == root->RequestID) return deepCopyTree(*root);
  std::vector<Built> built{Built{root, false, {}}};
  for (const auto& id : ids) {
    auto [way, named] = processPathSegments(*root, id);
    insertIntoResultTree(
        built, way, named,
        [&](int parent, const TreeNode* node) {
          for (int k : built[parent].kids)
            if (built[k].src->RequestID == node->RequestID) return k;
          return -1;
        },
        [](const TreeNode* node) { return node; });
  }
  return materialize(built, 0);
}

TreeNode Evaluator::deepCopyTree(const TreeNode& node) { return node; }

std::string_view Evaluator::getFieldValue(const TreeNode& node, std::string_view field) {
  return scalarField(node, field);
}

bool Evaluator::matchesFieldValues(const TreeNode& node, std::string_view field, TokenType op,
                                   std::string_view value) {
  return matchesField(node, field, ValueTest(op, value));
}

bool Evaluator::matchesValue(std::string_view fieldValue, TokenType op, std::string_view queryValue) {
  return ValueTest(op, queryValue)(fieldValue);
}

}  // namespace cindral::cliguiutils
