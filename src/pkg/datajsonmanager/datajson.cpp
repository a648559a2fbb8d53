/*
 * Reads a data JSON file, turns attribute filters into a filter-expression query and applies it,
 * and gives each row its group size and position by an index field. It also encodes the result and
 * writes it under a derived name beside the source through a temporary file. Each function's
 * output is the kind of value the next one takes.
 */
#include "pkg/datajsonmanager/datajson.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "pkg/core/leftovers.h"
#include "pkg/filterexpr/filterexpr.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/json_text.h"
#include "pkg/utils/utils.h"
#include "pkg/utils/values.h"
#include "platform/process.h"

namespace cindral::datajsonmanager {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {


std::string SystemText(int err) { return std::generic_category().message(err); }

// The library prefixes its messages with "[json.exception.<kind>.<id>] ".
std::string DecoderText(const json::exception& e) {
  // The prefix is stripped only when the text starts with '[' and holds "] ". For example,
  // "[json.exception.parse_error.101] parse error" becomes "parse error".
  std::string_view what = e.what();
  if (auto close = what.find("] "); !what.empty() && what.front() == '[' && close != std::string_view::npos)
    what.remove_prefix(close + 2);
  return std::string(what);
}

// Counts bracket depth outside strings, skipping the character after a backslash so that \" does
// not end a string. It returns true as soon as the depth passes kMaxDataNesting. Stray closers
// only lower the count and are left for the parser to reject.
bool NestedTooDeeply(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDataNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Closes the file on every return path of the reader; a null handle is ignored.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

errs::Result<json> readDataJSONFile(const std::string& path) {
  if (!utils::FileExists(path)) return errs::Fail(errs::New(gofmt::Sprintf("data json file with path %s does not exist", path)));
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) return errs::Fail(errs::New(gofmt::Sprintf("open %s: %s", path, SystemText(errno))));
  std::string text;
  char buf[1 << 16];
  // Reads in 64 KiB chunks. A short read ends the loop, whether at end of file or on an error, and
  // ferror then tells the two apart.
  while (true) {
    size_t n = std::fread(buf, 1, sizeof buf, f.get());
    text.append(buf, n);
    if (n < sizeof buf) break;
  }
  // The error is reported as EIO rather than taken from errno.
  if (std::ferror(f.get())) return errs::Fail(errs::New(gofmt::Sprintf("read %s: %s", path, SystemText(EIO))));
  if (NestedTooDeeply(text)) return errs::Fail(errs::New("data json is nested too deeply"));
  try {
    return utils::ParseJson<json>(text);
  } catch (const json::exception& e) {
    return errs::Fail(errs::New(DecoderText(e)));
  }
}

// Gives a double-quoted literal with backslash escapes. Other control bytes and DEL become \xHH,
// so byte 0x01 gives \x01, and bytes from 0x80 up pass through unchanged.
std::string QuoteFilterValue(std::string_view value) {
  std::string out = "\"";
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// The values of one filter are joined by "or", the filters by "and", and each group is
// parenthesized. {os: linux, mac} and {arch: x64} give (os == "linux" or os == "mac") and (arch ==
// "x64"); no filters give "".
errs::Result<std::string> QueryFromAttributeTerms(const std::vector<AttributeTerms>& filters) {
  std::string query;
  for (size_t i = 0; i < filters.size(); ++i) {
    const auto& f = filters[i];
    if (f.Key.empty()) return errs::Fail(errs::New("key cannot be empty in attributes filter"));
    std::string terms;
    for (size_t j = 0; j < f.Values.size(); ++j) {
      if (f.Values[j].empty()) return errs::Fail(errs::New("value cannot be empty in attributes filter"));
      if (j > 0) terms += " or ";
      terms += f.Key + " == " + QuoteFilterValue(f.Values[j]);
    }
    if (i > 0) query += " and ";
    query += "(" + terms + ")";
  }
  return query;
}

errs::Result<json> FilterDataJSONWithQuery(std::string_view query, json value) {
  // The query is compiled before the shape is checked, so a bad query fails even for a value that
  // is not an array, which is returned unchanged.
  auto filter = filterexpr::Filter::New(query);
  if (!filter) return errs::Fail(filter.error());
  if (!value.is_array()) return value;
  return filter->Apply(std::move(value));
}

// A value that cannot be turned into text gives the empty key, which groups it with rows that lack
// the field.
std::string IndexText(const json& value) {
  auto text = utils::ConvertInterfaceToString(value);
  return text ? std::move(*text) : std::string();
}

// The first pass counts rows per key, and the second writes BRISEL_CONCURRENCY (the group size)
// and BRISEL_INDEX (the 0-based place in the group, in list order). Keys a, b, a give concurrency
// 2, 1, 2 and index 0, 0, 1.
errs::Result<json> CreateIndex(json list, const std::string& index) {
  if (!list.is_array()) return errs::Fail(errs::New("invalid data json format"));
  std::vector<std::string> keys;
  keys.reserve(list.size());
  std::unordered_map<std::string, int64_t> counts;
  for (size_t i = 0; i < list.size(); ++i) {
    const json& row = list[i];
    if (!row.is_object()) return errs::Fail(errs::New(gofmt::Sprintf("data json row %d is not an object", i)));
    auto it = row.find(index);
    keys.push_back(it == row.end() ? std::string() : IndexText(*it));
    ++counts[keys.back()];
  }
  std::unordered_map<std::string, int64_t> seen;
  for (size_t i = 0; i < list.size(); ++i) {
    json& row = list[i];
    row["BRISEL_CONCURRENCY"] = counts[keys[i]];
    row["BRISEL_INDEX"] = seen[keys[i]]++;
  }
  return list;
}

// "dir/data.json" gives "dir/data_filtered.json". A name that is only ".json", or has another
// extension, keeps it: "x.txt" gives "x.txt_filtered.json".
std::string GeneratedDataJSONPath(const std::string& source) {
  fs::path p(source);
  std::string name = p.filename().string();
  constexpr std::string_view kExt = ".json";
  if (name.size() > kExt.size() && name.ends_with(kExt)) name.resize(name.size() - kExt.size());
  return p.replace_filename(name + "_filtered.json").string();
}

errs::Result<std::string> EncodeDataJSON(const json& value) {
  try {
    // Indents by four spaces. dump throws a type error on invalid UTF-8 in a string, which comes
    // back as an error here.
    return value.dump(4);
  } catch (const json::exception& e) {
    return errs::Fail(errs::New(DecoderText(e)));
  }
}

errs::error WriteDataJSONFile(const std::string& path, std::string_view text) {
  std::mt19937_64 rng(std::random_device{}());
  const std::string base = fs::path(path).filename().string();
  // Registered from the moment it exists: a stopped run leaves no part of it.
  auto tmp = core::FileBeside::Create(path, 0644, [&] { return gofmt::Sprintf("%s.%x.tmp", base, rng()); });
  if (!tmp) return tmp.error();
  int err = 0;
  // The write's error wins over the close's. An errno of 0 after a failed write is reported as
  // EIO.
  if (!platform::WriteAll(tmp->Fd(), text)) err = errno ? errno : EIO;
  if (const int e = tmp->Close(); e != 0 && !err) err = e;
  if (err) return errs::New(gofmt::Sprintf("write %s: %s", tmp->Path(), SystemText(err)));
  // A failed commit is reported against the final path, not the temporary one.
  if (const int e = tmp->Commit()) return errs::New(gofmt::Sprintf("write %s: %s", path, SystemText(e)));
  return nullptr;
}

}  // namespace cindral::datajsonmanager
