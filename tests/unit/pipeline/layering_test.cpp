// The include graph follows the library order of src/CMakeLists.txt: a file may
// include headers of its own library and of the libraries it links (directly
// or through others), never of a library above it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Layout {
  std::map<std::string, std::string> file_lib;              // path relative to src -> library
  std::map<std::string, std::set<std::string>> deps;        // library -> libraries it links
  bool Reaches(const std::string& from, const std::string& to) const {
    std::set<std::string> seen;
    std::vector<std::string> todo = {from};
    while (!todo.empty()) {
      std::string lib = todo.back();
      todo.pop_back();
      if (lib == to) return true;
      if (!seen.insert(lib).second) continue;
      if (auto it = deps.find(lib); it != deps.end()) todo.insert(todo.end(), it->second.begin(), it->second.end());
    }
    return false;
  }
};

bool IsSource(const fs::path& p) { return p.extension() == ".h" || p.extension() == ".cpp"; }

// Reads every cindral_library(...) call: DIRS give all sources directly in those
// folders, HEADERS single files that override their folder's library.
Layout ReadLayout(const fs::path& src) {
  std::string text;
  std::istringstream lines(ReadFile(src / "CMakeLists.txt"));
  for (std::string line; std::getline(lines, line);) text += line.substr(0, line.find('#')) + "\n";
  Layout layout;
  std::map<std::string, std::string> headers;
  std::regex call(R"(cindral_library\s*\(([^)]*)\))");
  for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
    std::istringstream words((*it)[1].str());
    std::string name, word, section;
    words >> name;
    layout.deps[name];
    while (words >> word) {
      if (word == "DIRS" || word == "HEADERS" || word == "DEPS") {
        section = word;
      } else if (section == "DIRS") {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(src / word, ec)) {
          if (e.is_regular_file() && IsSource(e.path())) layout.file_lib[fs::relative(e.path(), src).string()] = name;
        }
      } else if (section == "HEADERS") {
        headers[word] = name;
      } else if (section == "DEPS" && word.starts_with("cindral_")) {
        layout.deps[name].insert(word);
      }
    }
  }
  for (const auto& [file, lib] : headers) layout.file_lib[file] = lib;
  // The entry point sits on top of everything.
  layout.file_lib["main.cpp"] = "cindral";
  layout.deps["cindral"].insert("cindral_cli");
  return layout;
}

// One line per problem: a file in no library, or an include that runs up the order.
std::vector<std::string> Violations(const fs::path& src, const Layout& layout) {
  std::vector<std::string> out;
  std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file() || !IsSource(e.path())) continue;
    std::string file = fs::relative(e.path(), src).string();
    auto mine = layout.file_lib.find(file);
    if (mine == layout.file_lib.end()) {
      out.push_back(file + " belongs to no library");
      continue;
    }
    std::istringstream lines(ReadFile(e.path()));
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      std::string target = m[1].str();
      if (!fs::exists(src / target)) continue;  // not one of ours
      auto theirs = layout.file_lib.find(target);
      if (theirs == layout.file_lib.end()) continue;  // reported as a file of its own
      if (theirs->second != mine->second && !layout.Reaches(mine->second, theirs->second)) {
        out.push_back(file + " (" + mine->second + ") includes " + target + " (" + theirs->second + ")");
      }
    }
  }
  return out;
}

TEST(LayeringTest, NoIncludeRunsUpTheLibraryOrder) {
  const fs::path src = CINDRAL_SOURCE_DIR;
  Layout layout = ReadLayout(src);
  std::vector<std::string> bad = Violations(src, layout);
  std::string all;
  for (const auto& b : bad) all += b + "\n";
  EXPECT_TRUE(bad.empty()) << all;

  // The order itself: each library links the one below it, none links the CLI.
  const std::vector<std::string> order = {"cindral_settings",   "cindral_jobfile_model",   "cindral_discovery_base",
                                          "cindral_jobfile",    "cindral_core_interfaces", "cindral_pipeline",
                                          "cindral_cli"};
  for (size_t i = 1; i < order.size(); ++i) {
    EXPECT_TRUE(layout.Reaches(order[i], order[i - 1])) << order[i] << " should build on " << order[i - 1];
    EXPECT_FALSE(layout.Reaches(order[i - 1], order[i])) << order[i - 1] << " must not link " << order[i];
  }
  for (const auto& [lib, deps] : layout.deps) {
    if (lib != "cindral" && lib != "cindral_cli") {
      EXPECT_FALSE(layout.Reaches(lib, "cindral_cli")) << lib;
    }
  }
}

// The check itself finds an upward include and a file outside every library.
TEST(LayeringTest, FindsAnUpwardInclude) {
  testsupport::TempDir dir;
  const fs::path src = dir.path();
  fs::create_directories(src / "low");
  fs::create_directories(src / "high");
  fs::create_directories(src / "stray");
  std::ofstream(src / "CMakeLists.txt") << "# cindral_library(ignored DIRS stray)\n"
                                           "cindral_library(cindral_low DIRS low)\n"
                                           "cindral_library(cindral_high DIRS high HEADERS low/moved.h DEPS cindral_low)\n";
  std::ofstream(src / "low" / "a.h") << "#include \"high/b.h\"\n#include <vector>\n";
  std::ofstream(src / "low" / "moved.h") << "#include \"high/b.h\"\n";
  std::ofstream(src / "high" / "b.h") << "#include \"low/a.h\"\n";
  std::ofstream(src / "stray" / "c.cpp") << "\n";
  auto bad = Violations(src, ReadLayout(src));
  std::sort(bad.begin(), bad.end());
  std::string all;
  for (const auto& b : bad) all += b + "\n";
  ASSERT_EQ(bad.size(), 2u) << all;
  EXPECT_EQ(bad[0], "low/a.h (cindral_low) includes high/b.h (cindral_high)");
  EXPECT_EQ(bad[1], "stray/c.cpp belongs to no library");
}

}  // namespace
}  // namespace cindral::testing
