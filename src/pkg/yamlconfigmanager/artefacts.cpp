/*
 * Checks and prepares the upload-artefact entries of a job configuration before a run.
 * PrepareUploadArtefacts first validates every name and refuses an artefact root that is, or
 * holds, the project folder. It then normalises each entry's email recipients through
 * ValidateAddresses and clamps its link validity through GetLinkValidity. After that it rotates
 * each named folder's files into a sibling "-old" root with MoveFile and removes the folder, and
 * removes the whole root afterwards when forceClean is set. Address checking relies on a small
 * single-address parser that accepts either a bare addr-spec or a display name followed by an
 * angle address.
 */
#include "pkg/yamlconfigmanager/artefacts.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "pkg/errs/errs.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"

namespace cindral::yamlconfigmanager {

namespace {

namespace fs = std::filesystem;

// Larger values are clamped to this number of days with a warning, not refused.
constexpr std::int64_t kMaxLinkValidity = 60;
// rwxr-xr-x, applied only to folders that MoveFile creates.
constexpr fs::perms kDirPerms = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec;
// rw-r--r--, applied to a file copied across file systems.
constexpr fs::perms kFilePerms = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read;

// ---- RFC 5322 address syntax -------------------------------------------------

bool IsAtext(unsigned char c) {
  // Any byte from 0x80 up counts as atext, so UTF-8 characters in addresses pass unchecked.
  return std::isalnum(c) || std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr || c >= 0x80;
}

class AddressParser {
 public:
  explicit AddressParser(std::string_view s) : s_(s) {}

  // Succeeds only when the whole text is exactly one address, with nothing but whitespace or
  // comments around it.
  errs::error Parse() {
    SkipCFWS();
    if (Done()) return errs::New("mail: no address");
    // First try a bare addr-spec.
    size_t save = pos_;
    if (auto e = AddrSpec(); !e) {
      SkipCFWS();
      if (Done()) return nullptr;
      if (Peek() == ',') return errs::New("mail: expected single address");
      // Not a bare address: read it as a name and an angle address.
    }
    pos_ = save;
    // display-name: a phrase of words (atoms and quoted strings).
    bool words = false;
    // Reads display-name words until '<'. Any character that is not atext, a dot or a quote ends
    // parsing with the "missing @" error.
    for (;;) {
      SkipCFWS();
      if (Done() || Peek() == '<') break;
      if (Peek() == '"') {
        if (auto e = QuotedString()) return e;
      } else if (IsAtext(Peek()) || Peek() == '.') {
        while (!Done() && (IsAtext(Peek()) || Peek() == '.')) ++pos_;
      } else {
        return errs::New(gofmt::Sprintf("mail: missing @ in addr-spec"));
      }
      words = true;
    }
    (void)words;
    if (Done()) return errs::New("mail: no angle-addr");
    // The loop above stops only at the end or at '<', so this skips the '<'.
    ++pos_;  // '<'
    if (auto e = AddrSpec()) return e;
    if (Done() || Peek() != '>') return errs::New("mail: unclosed angle-addr");
    ++pos_;
    SkipCFWS();
    if (!Done()) return errs::New("mail: expected single address");
    return nullptr;
  }

 private:
  bool Done() const { return pos_ >= s_.size(); }
  unsigned char Peek() const { return static_cast<unsigned char>(s_[pos_]); }

  // Skips whitespace and nested parenthesised comments, where a backslash escapes the next
  // character. An unclosed comment consumes the rest of the text and returns with the position at
  // the end.
  void SkipCFWS() {
    for (;;) {
      while (!Done() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\r' || Peek() == '\n')) ++pos_;
      if (Done() || Peek() != '(') return;
      int depth = 0;
      while (!Done()) {
        char c = s_[pos_++];
        if (c == '\\' && !Done()) {
          ++pos_;
        } else if (c == '(') {
          ++depth;
        } else if (c == ')' && --depth == 0) {
          break;
        }
      }
      if (depth != 0) return;
    }
  }

  // A backslash skips the character after it, so an escaped quote does not close the string; on
  // success the position is past the closing quote.
  errs::error QuotedString() {
    ++pos_;  // opening quote
    while (!Done() && Peek() != '"') {
      if (Peek() == '\\') ++pos_;
      ++pos_;
    }
    if (Done()) return errs::New("mail: unclosed quoted-string");
    ++pos_;
    return nullptr;
  }

  // Requires one or more atext runs separated by single dots. lastDot starts true, so ".a", "a..b"
  // and "a." are all refused, and so is an empty run.
  errs::error DotAtom(const char* what) {
    size_t start = pos_;
    bool lastDot = true;
    while (!Done() && (IsAtext(Peek()) || Peek() == '.')) {
      bool dot = Peek() == '.';
      if (dot && lastDot) return errs::New(gofmt::Sprintf("mail: invalid %s", std::string(what)));
      lastDot = dot;
      ++pos_;
    }
    if (pos_ == start) return errs::New(gofmt::Sprintf("mail: invalid %s", std::string(what)));
    if (lastDot) return errs::New(gofmt::Sprintf("mail: invalid %s", std::string(what)));
    return nullptr;
  }

  errs::error AddrSpec() {
    SkipCFWS();
    if (Done()) return errs::New("mail: no addr-spec");
    if (Peek() == '"') {
      if (auto e = QuotedString()) return e;
    } else if (auto e = DotAtom("string")) {
      return errs::New("mail: missing @ in addr-spec");
    }
    if (Done() || Peek() != '@') return errs::New("mail: missing @ in addr-spec");
    ++pos_;
    if (Done()) return errs::New("mail: no domain in addr-spec");
    // A domain literal is accepted up to the first ']' without checking what it holds.
    if (Peek() == '[') {
      while (!Done() && Peek() != ']') ++pos_;
      if (Done()) return errs::New("mail: unclosed domain-literal");
      ++pos_;
      return nullptr;
    }
    return DotAtom("domain");
  }

  std::string_view s_;
  size_t pos_ = 0;
};

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// ASCII-only, case-insensitive comparison; texts of different lengths are never equal.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The path made absolute and normal, following links of the part that exists.
fs::path Canonical(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path c = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : c;
}

// True when a is b or an ancestor of b.
bool IsSameOrAncestor(const fs::path& a, const fs::path& b) {
  auto ai = a.begin(), bi = b.begin();
  for (; ai != a.end(); ++ai, ++bi) {
    if (ai->empty()) continue;
    if (bi == b.end() || *ai != *bi) return false;
  }
  return true;
}

errs::error RemoveAll(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return errs::ErrOsRemoveAll(ec.message());
  return nullptr;
}

std::string StripTrailingSeparators(std::string s) {
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  return s;
}

// Empties one artefact folder into the old-artefact root and removes it.
errs::error RotateFolder(const std::string& root, const std::string& oldRoot, const std::string& name,
                         lumber::Logger& logger) {
  const fs::path folder = fs::path(root) / name;
  std::error_code ec;
  // symlink_status does not follow a link, so a link at the folder's place is seen as a link.
  const fs::file_status st = fs::symlink_status(folder, ec);
  if (fs::is_symlink(st)) {
    // Never walk through a link: only the link itself goes.
    fs::remove(folder, ec);
    if (ec) return errs::ErrOsRemoveAll(ec.message());
    return nullptr;
  }
  if (!fs::exists(st)) return nullptr;
  // A regular file or any other non-folder at that name is deleted, not rotated.
  if (!fs::is_directory(st)) return RemoveAll(folder);

  // Starts as true so that a folder that cannot be opened still takes the move path, where the
  // walk reports the error.
  bool nonEmpty = true;
  {
    fs::directory_iterator it(folder, ec);
    if (ec) logger.Debugf("Error in opening the artifacts folder: %s", folder.string());
    else nonEmpty = it != fs::directory_iterator();
  }
  if (nonEmpty) {
    logger.Debugf("The artifacts folder %s is not empty, moving it to a separate directory %s", folder.string(),
                  (fs::path(oldRoot) / name).string());
    std::vector<fs::path> files;
    // directory_options::none does not descend into linked folders. Links are collected as files
    // below and moved as links, while folders are not collected and are recreated by MoveFile as
    // needed.
    fs::recursive_directory_iterator walk(folder, fs::directory_options::none, ec);
    for (; !ec && walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
      fs::file_status s = walk->symlink_status(ec);
      if (ec) break;
      if (!fs::is_directory(s)) files.push_back(walk->path());
    }
    if (ec) {
      logger.Errorf("Unable to parse target [%s] directory.", folder.string());
      return errs::ErrFileWalk(ec.message());
    }
    for (const auto& file : files) {
      std::string path = file.string();
      // Swaps the root prefix for the old root; for example, "out/artifacts/logs/a.txt" with root
      // "out/artifacts" goes to "out/artifacts-old/logs/a.txt". A path without that prefix keeps
      // its own path as the destination.
      std::string dest = path.rfind(root, 0) == 0 ? oldRoot + path.substr(root.size()) : path;
      if (auto e = MoveFile(path, dest)) {
        logger.Errorf("Unable to move %s to %s", path, dest);
        return e;
      }
    }
  }
  // What remains after the move, mostly empty subfolders, is deleted.
  return RemoveAll(folder);
}

}  // namespace

errs::error ParseSingleAddress(std::string_view text) { return AddressParser(text).Parse(); }

errs::Result<std::vector<std::string>> ValidateAddresses(const std::vector<std::string>& to) {
  std::vector<std::string> out;
  for (const auto& element : to) {
    size_t start = 0;
    for (;;) {
      size_t comma = element.find(',', start);
      std::string_view part = std::string_view(element).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      std::string trimmed = Trim(part);
      if (!EqualFold(trimmed, "currentUser") && !EqualFold(trimmed, "org")) {
        if (auto e = ParseSingleAddress(trimmed))
          return errs::Fail(errs::New(gofmt::Sprintf("error in parsing email: %s, error: %v", std::string(part), e)));
      }
      out.push_back(std::move(trimmed));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

errs::Result<std::int64_t> GetLinkValidity(std::int64_t days, lumber::Logger& logger) {
  // A negative value is an error; 0 to 60 is returned unchanged, and for example 90 becomes 60
  // with a warning.
  if (days < 0) return errs::Fail(errs::ErrYmlVal("Link validity cannot be negative"));
  if (days > kMaxLinkValidity) {
    logger.Warnf("Link validity value should be less than or equal to %v days", kMaxLinkValidity);
    return kMaxLinkValidity;
  }
  return days;
}

errs::error MoveFile(const std::string& source, const std::string& destination) {
  std::error_code ec;
  const fs::path dest(destination);
  // Each missing ancestor is created one step at a time, and only the newly created folders get
  // 0755. Errors here are ignored, so a failure shows up at the rename or copy.
  if (dest.has_parent_path() && !fs::exists(dest.parent_path(), ec)) {
    // Create each missing folder with 0755 (the next step reports a failure here).
    fs::path cur;
    for (const auto& part : dest.parent_path()) {
      cur /= part;
      if (!fs::exists(cur, ec) && fs::create_directory(cur, ec)) fs::permissions(cur, kDirPerms, ec);
    }
  }
  std::error_code rec;
  fs::rename(source, destination, rec);
  if (!rec) return nullptr;
  // A cross-device error always falls back to copying. Other errors fall back only when the source
  // exists and is not a link; otherwise the rename error is returned.
  if (rec != std::errc::cross_device_link) {
    if (!fs::exists(fs::symlink_status(source, ec))) return errs::ErrOsOpen(rec.message());
    if (fs::is_symlink(fs::symlink_status(source, ec))) return errs::ErrOsOpen(rec.message());
  }
  // Another file system: copy, then delete the source.
  std::ifstream in(source, std::ios::binary);
  if (!in) return errs::ErrOsOpen(std::strerror(errno));
  std::ofstream out(destination, std::ios::binary | std::ios::trunc);
  if (!out) return errs::Err("ERR::OS::CRT_FILe", std::string("Error while creating the file. ") + std::strerror(errno));
  out << in.rdbuf();
  out.close();
  // Fails when the copy did not fully reach the destination or reading the source failed.
  if (!out || in.bad()) return errs::ErrIoCopy("short write");
  fs::permissions(destination, kFilePerms, ec);
  // The input is closed before the source is removed.
  in.close();
  fs::remove(source, ec);
  if (ec) return errs::ErrOsRemove(ec.message());
  return nullptr;
}

std::string ArtefactRoot(const std::string& downloadArtifactsPath, const std::string& targetDir) {
  // A configured path wins, minus trailing separators; otherwise the root is the artifacts folder
  // under targetDir.
  if (!downloadArtifactsPath.empty()) return StripTrailingSeparators(downloadArtifactsPath);
  return (fs::path(targetDir) / "artifacts").string();
}

errs::error ValidateArtefactName(const std::string& name) {
  // A name is joined under the root, so it must be a single plain path component.
  const bool bad = name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
                   name.find('\\') != std::string::npos || fs::path(name).is_absolute() ||
                   name.find('\0') != std::string::npos;
  if (bad)
    return errs::ErrYmlVal(gofmt::Sprintf("invalid artefact name %q: a name must be a plain folder name", name));
  return nullptr;
}

errs::error PrepareUploadArtefacts(std::vector<models::UploadArtefactsStruct>& artefacts, const std::string& rootIn,
                                   const std::string& targetDir, bool forceClean, lumber::Logger& logger) {
  // Trailing separators are stripped so the old root becomes a sibling: "out/" becomes "out" and
  // then "out-old", not "out/-old".
  const std::string root = StripTrailingSeparators(rootIn);
  const std::string oldRoot = root + "-old";
  // All names are checked before any folder is touched.
  for (const auto& a : artefacts)
    if (auto e = ValidateArtefactName(a.Name)) return e;
  // The ancestor check runs only when something will be deleted.
  if (!artefacts.empty() || forceClean) {
    if (IsSameOrAncestor(Canonical(root), Canonical(targetDir))) {
      return errs::ErrYmlVal(gofmt::Sprintf(
          "the artefacts folder %s is the project folder or holds it; choose another download-artifacts-path", root));
    }
  }
  for (auto& a : artefacts) {
    if (!a.Email.To.empty()) {
      auto to = ValidateAddresses(a.Email.To);
      if (!to) return to.error();
      a.Email.To = std::move(*to);
    }
    // A value of 0 is left as it is.
    if (a.Email.LinkValidity != 0) {
      auto days = GetLinkValidity(a.Email.LinkValidity, logger);
      if (!days) return days.error();
      a.Email.LinkValidity = *days;
    }
    // Entries are processed in order, so a failure leaves the earlier entries already updated and
    // rotated.
    if (auto e = RotateFolder(root, oldRoot, a.Name, logger)) return e;
  }
  // Runs after rotation, so the files already moved to the old root survive.
  if (forceClean) return RemoveAll(root);
  return nullptr;
}

}  // namespace cindral::yamlconfigmanager
