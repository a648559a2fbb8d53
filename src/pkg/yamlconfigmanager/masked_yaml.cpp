/*
 * Rewrites a job file's YAML text so that secret values are masked and time-out values take the
 * record's numbers, leaving all other bytes as written, and can write the result beside the job
 * file. MaskAndOverrideYamlText walks libyaml's event stream once. It keeps a stack of Frame
 * entries for the open mappings and sequences, so it knows which scalar key each value belongs to.
 * Each change is recorded as a Patch over a byte span of the original text, and the patches are
 * sorted and spliced into a copy once parsing ends. GetMaskedAndOverriddenYamlFile reads the file,
 * runs that rewrite and writes the output, while GetYamlContent serialises the record itself.
 */
#include "pkg/yamlconfigmanager/masked_yaml.h"

#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "pkg/core/models/codec.h"
#include "pkg/errs/errs.h"
#include "pkg/gofmt/gofmt.h"
#include "shared/secrets.h"

namespace cindral::yamlconfigmanager {

namespace {

namespace fs = std::filesystem;

// The replacement for a secret, already quoted so that it stays a string scalar wherever it lands.
constexpr const char* kMasked = "\"********\"";

// Replaces the bytes [start, end) of the original text; start == end inserts without removing
// anything.
struct Patch {
  size_t start, end;
  std::string text;
};

// Owns a libyaml parser.
class Parser {
 public:
  // Only a view of the text is handed to libyaml, so the text must outlive the parser;
  // MaskAndOverrideYamlText keeps both in one scope.
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&p_);
    yaml_parser_set_input_string(&p_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Parser() { yaml_parser_delete(&p_); }
  // A copy would make two owners free the same libyaml state.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  yaml_parser_t* get() { return &p_; }

 private:
  yaml_parser_t p_;
};

class Event {
 public:
  Event() = default;
  // live guards the delete: a failed parse leaves e unfilled, and live is set only after
  // yaml_parser_parse succeeds.
  ~Event() {
    if (live) yaml_event_delete(&e);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  yaml_event_t e{};
  bool live = false;
};

// One open collection: for mappings, whether the next node is a key, and the key
// whose value comes next.
struct Frame {
  bool mapping = false;
  bool expectKey = true;
  std::string key;
  // Byte offset just past the key's text; the search for the colon of an empty value starts here.
  size_t keyEnd = 0;
  // False for alias or collection keys; key is then empty, so the value that follows is never
  // masked or overridden.
  bool keyIsScalar = false;
  // A secret value written as a collection: replaced whole when it closes.
  bool maskWhole = false;
  // Where the masked collection begins, and its "&name " prefix, which is written back in front of
  // the mask so that aliases to it still resolve.
  size_t start = 0;
  std::string anchor;
};

enum class Action { kNone, kMask, kOverride };

// Matching is exact and case-sensitive, and applies at any depth, so a "key" inside any mapping is
// masked.
Action ActionFor(const std::string& key) {
  if (key == "key" || key == "accessToken") return Action::kMask;
  if (key == "globalTimeout" || key == "testSuiteTimeout" || key == "testSuiteStep") return Action::kOverride;
  return Action::kNone;
}

// Called only for the three override keys; any key other than the first two yields TestSuiteStep.
int OverrideValue(const std::string& key, const models::BriselYamlConfig& cfg) {
  if (key == "globalTimeout") return cfg.GlobalTimeout;
  if (key == "testSuiteTimeout") return cfg.TestSuiteTimeout;
  return cfg.TestSuiteStep;
}

// The span a replacement takes: trailing line breaks and blanks of block scalars stay.
size_t TrimEnd(std::string_view text, size_t start, size_t end) {
  // Example: a span covering "abc\n\n" from 10 to 15 shrinks to 10..13, so the breaks after a
  // block scalar survive the replacement; an all-blank span shrinks to nothing.
  while (end > start && (text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == ' ' || text[end - 1] == '\t'))
    --end;
  return end;
}

}  // namespace

errs::Result<std::string> GetYamlContent(const models::BriselYamlConfig& cfg) {
  auto text = models::ToYamlText(cfg);
  if (!text) return errs::Fail(errs::ErrYmlMar(text.error()));
  return *text;
}

errs::Result<std::string> MaskAndOverrideYamlText(std::string_view text, const models::BriselYamlConfig& cfg) {
  Parser parser(text);
  std::vector<Frame> stack;
  std::vector<Patch> patches;
  // A node completed: in a mapping, keys and values alternate.
  auto nodeDone = [&] {
    // Called for finished keys and values alike; outside a mapping there is nothing to alternate.
    if (!stack.empty() && stack.back().mapping) stack.back().expectKey = !stack.back().expectKey;
  };

  for (;;) {
    // Declared inside the loop so each event is released at the end of its iteration, including on
    // continue.
    Event ev;
    if (!yaml_parser_parse(parser.get(), &ev.e)) {
      const yaml_parser_t* p = parser.get();
      // libyaml counts lines from 0, hence the +1 to report the line as an editor shows it.
      return errs::Fail(errs::New(gofmt::Sprintf("yaml: line %d: %s", static_cast<int>(p->problem_mark.line) + 1,
                                                 std::string(p->problem ? p->problem : "parse error"))));
    }
    ev.live = true;
    const yaml_event_type_t type = ev.e.type;
    if (type == YAML_STREAM_END_EVENT) break;
    const bool opens = type == YAML_SEQUENCE_START_EVENT || type == YAML_MAPPING_START_EVENT;
    const bool closes = type == YAML_SEQUENCE_END_EVENT || type == YAML_MAPPING_END_EVENT;
    const bool scalarLike = type == YAML_SCALAR_EVENT || type == YAML_ALIAS_EVENT;

    if (closes) {
      if (stack.empty()) continue;
      Frame done = stack.back();
      stack.pop_back();
      if (done.maskWhole) {
        // The whole collection, from its start to its trimmed end, becomes the anchor plus one
        // masked scalar, so a multi-line list collapses into a single value.
        patches.push_back({done.start, TrimEnd(text, done.start, ev.e.end_mark.index), done.anchor + kMasked});
      }
      // The closed collection counts as one finished node of its parent.
      nodeDone();
      continue;
    }
    if (!opens && !scalarLike) continue;  // stream and document marks

    // Inside a masked collection nothing is recorded or patched, because the whole span is
    // replaced when it closes; frames are still pushed so that each end event pops its own frame.
    const bool skipping = std::any_of(stack.begin(), stack.end(), [](const Frame& f) { return f.maskWhole; });
    Frame* parent = stack.empty() ? nullptr : &stack.back();
    const bool inMapping = parent != nullptr && parent->mapping;

    // A node at key position: its text and end offset are kept for the value that follows.
    if (!skipping && inMapping && parent->expectKey) {
      parent->keyIsScalar = type == YAML_SCALAR_EVENT;
      parent->key = parent->keyIsScalar
                        ? std::string(reinterpret_cast<const char*>(ev.e.data.scalar.value), ev.e.data.scalar.length)
                        : std::string();
      parent->keyEnd = ev.e.end_mark.index;
    } else if (!skipping && inMapping && parent->keyIsScalar) {
      const Action action = ActionFor(parent->key);
      std::string anchor;
      const yaml_char_t* a = nullptr;
      if (type == YAML_SCALAR_EVENT) a = ev.e.data.scalar.anchor;
      else if (type == YAML_SEQUENCE_START_EVENT) a = ev.e.data.sequence_start.anchor;
      else if (type == YAML_MAPPING_START_EVENT) a = ev.e.data.mapping_start.anchor;
      // An anchor on a replaced value is kept in front of the new text so that aliases elsewhere
      // in the file still resolve.
      if (a) anchor = "&" + std::string(reinterpret_cast<const char*>(a)) + " ";
      const size_t start = ev.e.start_mark.index;
      const size_t end = ev.e.end_mark.index;

      std::string replacement;
      if (action == Action::kMask) replacement = anchor + kMasked;
      // Time-out overrides apply only to scalar or alias values; a collection under those keys is
      // left alone.
      if (action == Action::kOverride && scalarLike) replacement = anchor + std::to_string(OverrideValue(parent->key, cfg));

      if (!replacement.empty() && scalarLike) {
        // A plain empty value with no anchor or tag, such as "key:" at the end of a line, has no
        // bytes of its own to replace.
        const bool empty = type == YAML_SCALAR_EVENT && ev.e.data.scalar.length == 0 && ev.e.data.scalar.plain_implicit &&
                           a == nullptr && ev.e.data.scalar.tag == nullptr;
        if (empty) {
          // An empty value has no text of its own: write right after the key's colon.
          size_t colon = text.find(':', parent->keyEnd);
          // Example: "key:\n" becomes key: "********" followed by the break; if no colon is found,
          // nothing is patched.
          if (colon != std::string_view::npos) patches.push_back({colon + 1, colon + 1, " " + replacement});
        } else {
          // The value's own span is replaced, trimmed so that the trailing breaks of a block
          // scalar stay.
          patches.push_back({start, TrimEnd(text, start, end), replacement});
        }
      } else if (action == Action::kMask && opens) {
        // A secret written as a list or mapping is masked whole.
        Frame f;
        f.maskWhole = true;
        f.start = start;
        f.anchor = anchor;
        stack.push_back(std::move(f));
        // continue skips the ordinary push below, which would add a second frame for the same
        // collection.
        continue;
      }
    }

    // Every collection gets a frame, masked-over or not, so its end event has one to pop.
    if (opens) {
      Frame f;
      f.mapping = type == YAML_MAPPING_START_EVENT;
      stack.push_back(std::move(f));
    } else {
      nodeDone();
    }
  }

  // Splicing needs the patches in text order; equal starts do not occur between kept patches.
  std::sort(patches.begin(), patches.end(), [](const Patch& a, const Patch& b) { return a.start < b.start; });
  std::string out;
  out.reserve(text.size() + patches.size() * 8);
  size_t pos = 0;
  for (const auto& p : patches) {
    // A patch starting before the end of the previous one would overlap it, so it is dropped.
    if (p.start < pos) continue;
    out.append(text.substr(pos, p.start - pos));
    out += p.text;
    pos = p.end;
  }
  // The tail after the last patch, or the whole text when there were no patches.
  out.append(text.substr(pos));
  return out;
}

errs::Result<std::string> GetMaskedAndOverriddenYamlFile(const std::string& jobFilePath, const std::string& name,
                                                         const models::BriselYamlConfig& cfg) {
  // The name becomes part of a file name: refuse anything that could leave the folder.
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) {
        // isalnum follows the C locale: "job-1_a" passes, while "../x" or "a.b" is refused.
        return std::isalnum(c) || c == '_' || c == '-';
      })) {
    return errs::Fail(errs::New(gofmt::Sprintf("invalid job id %q for the masked job file", name)));
  }
  std::ifstream in(jobFilePath, std::ios::binary);
  // errno from the failed open supplies the reason text.
  if (!in) return errs::Fail(errs::New(gofmt::Sprintf("open %s: %s", jobFilePath, std::string(std::strerror(errno)))));
  std::stringstream ss;
  ss << in.rdbuf();
  // Only a read error fails here; an empty file reads as an empty text and is still processed.
  if (in.bad()) return errs::Fail(errs::New(gofmt::Sprintf("read %s: I/O error", jobFilePath)));

  auto masked = MaskAndOverrideYamlText(ss.str(), cfg);
  if (!masked) {
    // The parse error is printed as well as returned.
    secrets::PrintStdout("Error parsing YAML: " + masked.error().Text() + "\n");
    return errs::Fail(masked.error());
  }

  // When jobFilePath has no directory part the parent path is empty, and the file lands in the
  // current directory.
  fs::path out = fs::path(jobFilePath).parent_path() / gofmt::Sprintf("mask-%s.yaml", name);
  // ec absorbs failures of the remove (e.g. no file there) and of the permissions call; neither
  // stops the write.
  std::error_code ec;
  fs::remove(out, ec);  // a link left at that name is replaced, not followed
  {
    std::ofstream f(out, std::ios::binary | std::ios::trunc);
    if (!f) return errs::Fail(errs::New(gofmt::Sprintf("open %s: %s", out.string(), std::string(std::strerror(errno)))));
    f << *masked;
    // close flushes the stream, so a write error shows in its state only afterwards.
    f.close();
    if (!f) return errs::Fail(errs::New(gofmt::Sprintf("write %s: I/O error", out.string())));
  }
  // Sets 0644; a failure here is ignored and the path is still returned.
  fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                  ec);
  return out.string();
}

}  // namespace cindral::yamlconfigmanager
