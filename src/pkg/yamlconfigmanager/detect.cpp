/*
 * Decides whether the job is a Playwright job and prepares command lists, including escaping for
 * Windows. ApplyTestTypeDetection calls detectTestType. That function filters the top-level
 * entries of the target directory with IsCandidate, streams each candidate file through
 * FileMentions, and checks the pre commands with ContainsWordIgnoringCase. The UTF-8 helpers
 * SeqLen and Decode feed TrimUnicodeSpace and FirstCodePoints, which build the named background
 * and afterEachScenario commands. EscapeSpecialChar rewrites "<" and ">" in place across the
 * record, and validateRetryOptions compiles the retry patterns with RE2.
 */
#include "pkg/yamlconfigmanager/detect.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>

#include "config/config.h"
#include "pkg/core/models/job_record.h"
#include "pkg/errs/errs.h"
#include "pkg/lumber/logger.h"
#include "pkg/yamlconfigmanager/manager.h"

namespace cindral::yamlconfigmanager {
namespace {

// Must stay lowercase: the matcher lowercases only the searched text before comparing.
constexpr std::string_view kPlaywright = "playwright";

// Names match exactly and case-sensitively ("Requirements.txt" is not a candidate), except that
// any name ending in ".sln" is.
bool IsCandidate(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "requirements.txt", "requirement.txt", "package.json", "yarn.lock", "build.gradle", "build.xml", "pom.xml"};
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && name.substr(dot) == ".sln") return true;
  for (auto n : kNames) {
    if (name == n) return true;
  }
  return false;
}

// Matches the ten letters anywhere, in any ASCII case, not only as a separate word. For example,
// "@Playwright/test" matches.
bool ContainsWordIgnoringCase(std::string_view hay) {
  if (hay.size() < kPlaywright.size()) return false;
  for (std::size_t i = 0; i + kPlaywright.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < kPlaywright.size() &&
           std::tolower(static_cast<unsigned char>(hay[i + k])) == static_cast<unsigned char>(kPlaywright[k])) {
      ++k;
    }
    if (k == kPlaywright.size()) return true;
  }
  return false;
}

// Closes the descriptor on every return path. It holds -1 when openat failed, and nothing is
// closed then.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Whether the regular file at dirfd/name mentions the word. Read in pieces and
// left at the first match, so a large lock file is never held whole.
errs::Result<bool> FileMentions(int dirfd, const char* name) {
  // O_NOFOLLOW refuses a symbolic link at the name, and O_NONBLOCK stops a FIFO from blocking the
  // open. The fstat below then turns any non-regular file into "no mention" rather than an error.
  Fd f{::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (f.fd < 0) return errs::Fail(errs::error(errs::ErrTestTypeDetect));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return errs::Fail(errs::error(errs::ErrTestTypeDetect));
  if (!S_ISREG(st.st_mode)) return false;
  std::string window;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errs::Fail(errs::error(errs::ErrTestTypeDetect));
    }
    // End of file without a match.
    if (n == 0) return false;
    // Keep the tail of the previous piece so a word across the boundary is found.
    std::size_t keep = std::min(window.size(), kPlaywright.size() - 1);
    window.erase(0, window.size() - keep);
    window.append(buf, static_cast<std::size_t>(n));
    if (ContainsWordIgnoringCase(window)) return true;
  }
}

// A code point's length at s[i] (1 for a byte that starts no valid sequence).
std::size_t SeqLen(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // Classifies the lead byte: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3, and 11110xxx
  // gives 4. Continuation bytes and others give 1. For example, 0xC3 >> 5 is 6, so the length is
  // 2.
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text counts as one byte, so callers still advance.
  if (i + len > s.size()) return 1;
  for (std::size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

// The length comes from SeqLen. The mask 0x7F >> len keeps the lead byte's payload bits: 0x1F,
// 0x0F or 0x07. For "é" (C3 A9): 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 = 0xE9.
std::uint32_t Decode(std::string_view s, std::size_t i, std::size_t len) {
  auto c = static_cast<unsigned char>(s[i]);
  if (len == 1) return c;
  std::uint32_t v = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return v;
}

// ASCII whitespace, plus the listed Unicode spaces and U+2000 through U+200A.
bool IsSpace(std::uint32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string TrimUnicodeSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = SeqLen(s, begin);
    if (!IsSpace(Decode(s, begin, len))) break;
    begin += len;
  }
  // Walk forward remembering where the last non-blank code point ends.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    std::size_t len = SeqLen(s, i);
    if (!IsSpace(Decode(s, i, len))) end = i + len;
    i += len;
  }
  return std::string(s.substr(begin, end - begin));
}

// Skips when the plain list is empty or the named list already has commands, so an explicit named
// list wins. An entry that trims to nothing is still added, with an empty name.
void AssignNamed(const models::StringList& plain, models::BackgroundFeatures& named) {
  if (plain.empty() || !named.Commands.empty()) return;
  for (const auto& entry : plain) {
    std::string cmd = TrimUnicodeSpace(entry);
    named.Commands.push_back({cmd, FirstCodePoints(cmd, 100)});
  }
}

void EscapeAll(models::StringList& list) {
  for (auto& s : list) s = EscapeWindowsRedirects(s);
}

}  // namespace

// An invalid byte counts as one code point. n = 0 gives "", and a shorter s is returned whole.
std::string FirstCodePoints(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) i += SeqLen(s, i);
  return std::string(s.substr(0, i));
}

errs::Result<std::string> detectTestType(YamlConfigManager& m, const models::BriselYamlConfig& cfg) {
  auto& log = m.Logger();
  auto dir = m.Cfg().GetTargetDirectory();
  // No target directory configured counts as a detection failure, not as "no type".
  if (!dir) return errs::Fail(errs::error(errs::ErrTestTypeDetect));
  DIR* d = ::opendir(dir->c_str());
  if (!d) return errs::Fail(errs::error(errs::ErrTestTypeDetect));
  // Closes the directory on every return path below.
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  log.Debugf("Autodetecting test type in files of path : %s", *dir);

  std::string file;
  for (;;) {
    // Reset because readdir signals both the end and an error with null; only errno tells them
    // apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) return errs::Fail(errs::error(errs::ErrTestTypeDetect));
      break;
    }
    std::string_view name = e->d_name;
    if (!IsCandidate(name)) continue;
    struct stat st {};
    // Any stat failure aborts detection. With AT_SYMLINK_NOFOLLOW, a symlinked candidate is not
    // regular and is skipped below.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return errs::Fail(errs::error(errs::ErrTestTypeDetect));
    }
    if (!S_ISREG(st.st_mode)) continue;
    // A read failure in one candidate fails the whole detection rather than skipping that file.
    auto hit = FileMentions(::dirfd(d), e->d_name);
    if (!hit) return errs::Fail(hit.error());
    // The first mentioning file in readdir order ends the scan. That order is set by the file
    // system, so the logged file can vary.
    if (*hit) {
      file = JoinPath(*dir, name);
      break;
    }
  }

  std::string command;
  // Scanned even when a file already matched. The found command is then only logged.
  for (const auto& c : cfg.PreDirectives.Commands) {
    if (ContainsWordIgnoringCase(c)) {
      command = c;
      break;
    }
  }
  // Nothing found is a success with an empty type.
  if (file.empty() && command.empty()) return std::string();
  log.Debugf("File in which test type is detected - %s", file);
  log.Debugf("Pre command in which test type is detected - %s", command);
  return std::string("playwright");
}

void ApplyTestTypeDetection(YamlConfigManager& m, models::BriselYamlConfig& cfg) {
  auto detected = detectTestType(m, cfg);
  if (!detected) {
    m.Logger().Errorf("%s Automatic test type detection failed.", detected.error().Text());
    return;
  }
  // Only "playwright" overwrites TestType; an empty result leaves the job's value.
  if (*detected == "playwright") {
    cfg.TestType = *detected;
    m.Logger().Debugf("Automatic test type detected - %s", *detected);
  }
}

void assignBackgroundToBackgroundDirectives(models::BriselYamlConfig& cfg) {
  AssignNamed(cfg.Background, cfg.BackgroundDirectives);
}

void assignAfterEachScenarioToDirectives(models::BriselYamlConfig& cfg) {
  AssignNamed(cfg.AfterEachScenario, cfg.AfterEachScenarioDirectives);
}

// Puts a caret before each "<" and ">", so "a > b" becomes "a ^> b". A second pass would add
// another caret ("^^>"), so each field must go through once.
std::string EscapeWindowsRedirects(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '<' || c == '>') out += '^';
    out += c;
  }
  return out;
}

bool NeedsWindowsEscaping(const models::BriselYamlConfig& cfg) {
  auto it = cfg.Matrix.find("os");
  if (it == cfg.Matrix.end()) return false;
  for (const auto& os : it->second) {
    // Exact, case-sensitive values; "Win10" does not count.
    if (os == "win" || os == "win10" || os == "win11") return true;
  }
  return false;
}

errs::error EscapeSpecialChar(const core::Context&, models::BriselYamlConfig& cfg) {
  EscapeAll(cfg.PreDirectives.Commands);
  EscapeAll(cfg.PostDirectives.Commands);
  EscapeAll(cfg.TestSuits);
  EscapeAll(cfg.JobLabel);
  models::StringMap env;
  // Keys are escaped as well as values, so the map is rebuilt rather than edited in place.
  for (const auto& [k, v] : cfg.Env) env[EscapeWindowsRedirects(k)] = EscapeWindowsRedirects(v);
  cfg.Env = std::move(env);
  for (auto* s : {&cfg.TestRunnerCommand, &cfg.WinTestRunnerCommand, &cfg.MacTestRunnerCommand,
                  &cfg.LinuxTestRunnerCommand}) {
    *s = EscapeWindowsRedirects(*s);
  }
  // Which discovery text is escaped depends on the version. The 0 form has one TestDiscoverer
  // string. The 1 form has four TestDiscovery keys, whose non-string or empty values are left
  // untouched.
  if (cfg.IsPointZero()) {
    cfg.TestDiscoverer = EscapeWindowsRedirects(cfg.TestDiscoverer);
  } else if (cfg.IsPointOne()) {
    for (const char* key : {"command", "winCommand", "macCommand", "linuxCommand"}) {
      auto it = cfg.TestDiscovery.find(key);
      if (it == cfg.TestDiscovery.end()) continue;
      const std::string* s = it->second.AsString();
      if (s && !s->empty()) it->second = yaml::Any(EscapeWindowsRedirects(*s));
    }
  }
  return nullptr;
}

// Patterns use RE2 syntax, so backreferences and lookaround fail to compile. Logging is off so RE2
// writes nothing itself, and the returned error carries RE2's reason.
errs::error validateRegex(const std::string& pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(pattern, opts);
  if (!re.ok()) return errs::New(re.error());
  return nullptr;
}

errs::error validateRetryOptions(YamlConfigManager& m, const models::BriselYamlConfig& cfg) {
  if (!cfg.RetryOnFailure) return nullptr;
  // Only checked when retryOnFailure is set. The first bad pattern is logged and returned, and
  // later ones are not checked.
  for (const auto& p : cfg.RetryOptions.ErrorRegexps) {
    if (auto err = validateRegex(p)) {
      m.Logger().Errorf("Invalid regexp %s in retry options", p);
      return err;
    }
  }
  return nullptr;
}

}  // namespace cindral::yamlconfigmanager
