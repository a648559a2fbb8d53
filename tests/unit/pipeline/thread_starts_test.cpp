// Every thread of the program is started through core::StartThread, which
// answers a refused start with an error: a start anywhere else (a jthread
// built with a function, one made in place in a container or a member
// initialiser, std::async, pthread_create) would end the process when the
// system refuses a thread. The sources are read as text; only thread.h may
// build a thread itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;

const std::set<std::string> kMayStartThreads = {"pkg/core/thread.h"};

// Whether the quote at i separates digits (1'000'000): the token it is in
// starts with a digit.
bool InNumber(const std::string& text, std::size_t i) {
  std::size_t start = i;
  while (start > 0 && (std::isalnum(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '\'' ||
                       text[start - 1] == '_' || text[start - 1] == '.')) {
    --start;
  }
  return start < i && std::isdigit(static_cast<unsigned char>(text[start]));
}

// text with its comments and the insides of its literals blanked, lines kept.
std::string CodeOnly(const std::string& text) {
  std::string out = text;
  enum { kCode, kLine, kBlock, kString, kChar, kRaw } state = kCode;
  std::string raw_end;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    switch (state) {
      case kCode:
        if (c == '/' && next == '/') state = kLine;
        else if (c == '/' && next == '*') state = kBlock;
        else if (c == 'R' && next == '"' && (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1])))) {
          const std::size_t open = text.find('(', i + 2);
          if (open == std::string::npos) break;
          raw_end = ")" + text.substr(i + 2, open - i - 2) + "\"";
          i = open;
          state = kRaw;
          continue;
        } else if (c == '"') state = kString;
        else if (c == '\'' && !InNumber(text, i)) state = kChar;
        if (state == kLine || state == kBlock) out[i] = ' ';
        continue;
      case kLine:
        if (c == '\n') state = kCode;
        else out[i] = ' ';
        continue;
      case kBlock:
        if (c == '*' && next == '/') {
          out[i] = out[i + 1] = ' ';
          ++i;
          state = kCode;
        } else if (c != '\n') {
          out[i] = ' ';
        }
        continue;
      case kString:
      case kChar:
        if (c == '\\') {
          out[i] = ' ';
          if (i + 1 < out.size() && next != '\n') out[++i] = ' ';
        } else if (c == (state == kString ? '"' : '\'')) {
          state = kCode;
        } else if (c != '\n') {
          out[i] = ' ';
        }
        continue;
      case kRaw:
        if (text.compare(i, raw_end.size(), raw_end) == 0) {
          i += raw_end.size() - 1;
          state = kCode;
        } else if (c != '\n') {
          out[i] = ' ';
        }
        continue;
    }
  }
  return out;
}

bool WordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Where key stands in text as a whole word (or, with prefix, as the start of one).
std::vector<std::size_t> WordsAt(const std::string& text, const std::string& key, bool prefix = false) {
  std::vector<std::size_t> out;
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    const std::size_t after = at + key.size();
    if (at > 0 && WordChar(text[at - 1])) continue;
    if (!prefix && after < text.size() && WordChar(text[after])) continue;
    out.push_back(at);
  }
  return out;
}

// form matched at at (the regexes run on a short window: reading whole files
// with them takes seconds).
bool MatchesAt(const std::string& text, std::size_t at, const std::regex& form, std::smatch* m = nullptr) {
  static thread_local std::string window;
  window = text.substr(at, 256);
  std::smatch ignored;
  return std::regex_search(window, m ? *m : ignored, form, std::regex_constants::match_continuous);
}

// "file:line: text" for every thread start outside StartThread in files (path
// relative to src -> text). A file is read with the others of its name in its
// folder (a class's header and source), whose thread members it shares.
std::vector<std::string> ThreadStartsIn(const std::map<std::string, std::string>& files) {
  static const std::regex built(R"(std::j?thread\s*(\w+\s*)?[({]\s*[^)}\s])");
  static const std::regex named(R"(std::j?thread\s*>?\s*&?\s*(\w+))");
  static const std::regex made(R"(make_(unique|shared)\s*<\s*std::j?thread\b)");
  static const std::regex lambda_in_place(R"(emplace(_back|_front)?\s*\(\s*\[)");
  std::map<std::string, std::set<std::string>> names;  // by folder and stem
  std::map<std::string, std::string> code;
  auto unit = [](const std::string& path) { return (fs::path(path).parent_path() / fs::path(path).stem()).string(); };
  for (const auto& [path, text] : files) {
    const std::string& c = code[path] = CodeOnly(text);
    for (const std::string type : {"std::jthread", "std::thread"}) {
      for (std::size_t at : WordsAt(c, type)) {
        if (std::smatch m; MatchesAt(c, at, named, &m)) names[unit(path)].insert(m[1].str());
      }
    }
  }
  std::vector<std::string> out;
  for (const auto& [path, text] : code) {
    if (kMayStartThreads.contains(path)) continue;
    std::set<std::size_t> at;  // where starts are
    for (const std::string type : {"std::jthread", "std::thread"}) {
      for (std::size_t i : WordsAt(text, type)) {
        if (MatchesAt(text, i, built)) at.insert(i);
      }
    }
    for (const std::string call : {"std::async", "pthread_create"}) {
      for (std::size_t i : WordsAt(text, call)) at.insert(i);
    }
    for (std::size_t i : WordsAt(text, "make_", /*prefix=*/true)) {
      if (MatchesAt(text, i, made)) at.insert(i);
    }
    for (std::size_t i : WordsAt(text, "emplace", /*prefix=*/true)) {
      std::size_t before = i;
      while (before > 0 && std::isspace(static_cast<unsigned char>(text[before - 1]))) --before;
      if (before > 0 && (text[before - 1] == '.' || text[before - 1] == '>') && MatchesAt(text, i, lambda_in_place)) {
        at.insert(i);
      }
    }
    for (const auto& n : names[unit(path)]) {
      // Built with arguments (a member initialiser), or in place in a container.
      const std::regex with_arguments(n + R"(\s*[({]\s*[^)}\s])");
      const std::regex in_place(n + R"(\s*(\.|->)\s*emplace(_back|_front)?\s*\(\s*[^)\s])");
      for (std::size_t i : WordsAt(text, n)) {
        const bool member_of_another = i > 0 && (text[i - 1] == '.' || text[i - 1] == '>' || text[i - 1] == ':');
        if ((!member_of_another && MatchesAt(text, i, with_arguments)) || MatchesAt(text, i, in_place)) at.insert(i);
      }
    }
    std::vector<std::string> lines;
    std::istringstream shown(files.at(path));
    for (std::string line; std::getline(shown, line);) lines.push_back(line);
    std::set<std::size_t> reported;
    for (std::size_t i : at) {
      const auto n = static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<long>(i), '\n'));
      if (!reported.insert(n).second) continue;
      out.push_back(path + ":" + std::to_string(n + 1) + ": " + (n < lines.size() ? lines[n] : std::string()));
    }
  }
  return out;
}

std::string Listed(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

TEST(ThreadStartsTest, EveryThreadOfTheSourcesIsStartedThroughStartThread) {
  const fs::path src = CINDRAL_SOURCE_DIR;
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file() || (e.path().extension() != ".h" && e.path().extension() != ".cpp")) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    files[fs::relative(e.path(), src).string()] = text.str();
  }
  ASSERT_TRUE(files.contains("pkg/core/thread.h"));
  const auto starts = ThreadStartsIn(files);
  EXPECT_TRUE(starts.empty()) << "start these through core::StartThread and answer a refused start:\n"
                              << Listed(starts);
}

// The check finds each form of a start, and leaves alone what starts nothing.
TEST(ThreadStartsTest, FindsEachFormOfAStart) {
  struct Case {
    const char* code;
    bool start;
  };
  const Case cases[] = {
      {"std::jthread t([] {});", true},
      {"std::thread t(work, 1);", true},
      {"std::jthread t{[] {}};", true},
      {"task_ = std::jthread([this] { Run(); });", true},
      {"return std::jthread([&] { probe(); });", true},
      {"runs->Start(std::thread(fn));", true},
      {"workers.emplace_back([this] { Work(); });", true},
      {"auto f = std::async(std::launch::async, fn);", true},
      {"::pthread_create(&id, nullptr, fn, nullptr);", true},
      {"auto t = std::make_unique<std::jthread>(fn);", true},
      // Named threads of the same file: built in place, or in a member initialiser.
      {"std::vector<std::jthread> pool;\nvoid F() { pool.emplace_back(work, 1); }", true},
      {"std::optional<std::jthread> one;\nvoid F() { one.emplace(fn); }", true},
      {"struct S { S(); std::jthread thread_; };\nS::S() : thread_([this] { Loop(); }) {}", true},
      // Not starts.
      {"std::jthread thread_;", false},
      {"std::vector<std::jthread> workers;\nworkers.reserve(4);\nworkers.push_back(std::move(*worker));", false},
      {"unsigned n = std::thread::hardware_concurrency();", false},
      {"auto t = core::StartThread(\"work\", [] {});", false},
      {"void Abandon(std::jthread task);", false},
      {"// std::jthread t([] {});\nint x; /* pool.emplace_back([] {}); */", false},
      {"const char* text = \"std::jthread([] {})\";", false},
      {"std::jthread t{};\nstd::jthread u();", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const auto starts = ThreadStartsIn({{"pkg/x/x.cpp", c.code}});
    EXPECT_EQ(!starts.empty(), c.start) << Listed(starts);
  }
  // A thread member of the header, built in the source beside it.
  EXPECT_EQ(ThreadStartsIn({{"pkg/x/y.h", "class Y { std::jthread task_; };"},
                            {"pkg/x/y.cpp", "Y::Y() : task_([] {}) {}"},
                            {"pkg/z/y.cpp", "Z::Z() : task_(1) {}"}}),
            std::vector<std::string>{"pkg/x/y.cpp:1: Y::Y() : task_([] {}) {}"});
  // thread.h alone builds threads itself.
  EXPECT_TRUE(ThreadStartsIn({{"pkg/core/thread.h", "return std::jthread(std::forward<F>(fn));"}}).empty());
  EXPECT_FALSE(ThreadStartsIn({{"pkg/core/other.h", "return std::jthread(std::forward<F>(fn));"}}).empty());
}

}  // namespace
}  // namespace cindral::testing
