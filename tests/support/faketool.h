// Fake command-line tools for tests: the faketool script linked under tool
// names into a temporary bin folder that is put first on PATH while the
// object lives. Each tool may get a shell fragment (print, write files, sleep,
// "exit 3"); every call is logged and can be read back with Calls().
//
//   testsupport::FakeTools tools;
//   tools.Add("node", "printf 'v20.11.1'");
//   ... run the code under test ...
//   EXPECT_EQ(tools.Calls()[0].args, std::vector<std::string>{"-v"});
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_dir.h"

#ifndef CINDRAL_FIXTURES
#error "the fake tools are found beside the test fixtures (CINDRAL_FIXTURES)"
#endif

namespace cindral::testsupport {

class FakeTools {
 public:
  struct Call {
    std::string name;
    std::vector<std::string> args;
    std::string cwd;     // physical path
    std::string parent;  // the starting process's executable, where the tool records it
  };

  // isolated: PATH holds only the fake bin folder, so no real tool is found.
  explicit FakeTools(bool isolated = false) : dir_("cindral-faketool") {
    std::filesystem::create_directories(Bin());
    std::filesystem::create_directories(Fragments());
    std::ofstream(Log()).close();
    Save("PATH");
    Save("FAKETOOL_LOG");
    Save("FAKETOOL_DIR");
    std::string path = Bin().string();
    if (!isolated && saved_[0].second) path += ":" + *saved_[0].second;
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("FAKETOOL_LOG", Log().c_str(), 1);
    ::setenv("FAKETOOL_DIR", Fragments().c_str(), 1);
  }
  ~FakeTools() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // The script behind every tool.
  static std::filesystem::path Script() {
    return std::filesystem::path(CINDRAL_FIXTURES).parent_path() / "support" / "faketool";
  }

  // Puts name on PATH; fragment (shell code, may be empty) runs on each call.
  void Add(const std::string& name, const std::string& fragment = "") {
    std::error_code ec;
    std::filesystem::remove(Bin() / name, ec);
    std::filesystem::create_symlink(Script(), Bin() / name);
    std::ofstream(Fragments() / (name + ".sh")) << fragment << "\n";
  }
  void Remove(const std::string& name) {
    std::error_code ec;
    std::filesystem::remove(Bin() / name, ec);
  }

  std::vector<Call> Calls() const {
    std::ifstream in(Log(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    std::vector<Call> calls;
    size_t start = 0;
    for (size_t end; (end = text.find("\035\n", start)) != std::string::npos; start = end + 2) {
      std::string record = text.substr(start, end - start);
      size_t rs = record.find('\036');
      Call c;
      c.cwd = record.substr(rs + 1);
      if (size_t more = c.cwd.find('\036'); more != std::string::npos) {
        c.parent = c.cwd.substr(more + 1);
        c.cwd.resize(more);
      }
      std::string fields = record.substr(0, rs);
      std::vector<std::string> parts;
      size_t pos = 0;
      for (size_t us; (us = fields.find('\037', pos)) != std::string::npos; pos = us + 1) {
        parts.push_back(fields.substr(pos, us - pos));
      }
      parts.push_back(fields.substr(pos));
      c.name = parts.front();
      c.args.assign(parts.begin() + 1, parts.end());
      calls.push_back(std::move(c));
    }
    return calls;
  }

  std::filesystem::path Bin() const { return dir_.path() / "bin"; }
  std::filesystem::path Fragments() const { return dir_.path() / "fragments"; }
  std::filesystem::path Log() const { return dir_.path() / "calls.log"; }

 private:
  void Save(const char* name) {
    const char* v = ::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }

  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace cindral::testsupport
