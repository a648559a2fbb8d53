// What every fuzz target shares. A target is one function over the input's
// bytes. The fuzz build (CINDRAL_LIBFUZZER) compiles each target file into its
// own libFuzzer program, where the function is LLVMFuzzerTestOneInput; the
// ordinary builds link all of them into one replay test, where each has a name
// of its own (FuzzTarget_<name>) and targets.def lists them.
//
// Targets must be deterministic, touch no network, start no process and write
// only below a temporary folder of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/lumber/logger.h"

#ifdef CINDRAL_LIBFUZZER
#define CINDRAL_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
#else
#define CINDRAL_FUZZ_TARGET(name) int FuzzTarget_##name(const std::uint8_t* data, std::size_t size)
#endif

namespace cindral::fuzzing {

// What a target returns: kRefused when the reader of its input refused it
// before the part the target is for, kReached otherwise (also every target
// that does not tell). The replay test holds each seed to its name with it;
// libFuzzer gets 0 for both, since a refused input may still mutate into one
// that passes.
inline constexpr int kReached = 0;
#ifdef CINDRAL_LIBFUZZER
inline constexpr int kRefused = 0;
#else
inline constexpr int kRefused = 1;
#endif

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at each separator line ("\n----\n"): one input carries
// several documents (a project file and its parent, a query and a tree).
inline std::vector<std::string_view> SplitDocuments(std::string_view text, std::size_t at_most) {
  constexpr std::string_view kSeparator = "\n----\n";
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < at_most) {
    std::size_t at = text.find(kSeparator);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + kSeparator.size());
  }
  parts.push_back(text);
  return parts;
}

// The first byte picks a variant of the target (modulo count); the rest is
// the document.
inline std::pair<unsigned, std::string_view> Choice(std::string_view text, unsigned count) {
  if (text.empty()) return {0, text};
  return {static_cast<unsigned char>(text.front()) % count, text.substr(1)};
}

// A property of the target broken: says which and aborts, which libFuzzer and
// the replay test both report as a failure of this input.
[[noreturn]] inline void Broken(const char* what) {
  std::fprintf(stderr, "fuzz target property broken: %s\n", what);
  std::abort();
}

// A logger that drops everything: the readers log what they refuse.
class QuietLogger : public lumber::Logger {
 public:
  void Write(lumber::Level, const std::string&, const std::source_location&) override {}
  const std::string& ErrorPrefix() const override { return prefix_; }

 private:
  std::string prefix_ = "E";
};

// A fresh folder below the system's temporary folder, removed with its
// content at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string name = (std::filesystem::temp_directory_path() / "cindral-fuzz-XXXXXX").string();
    if (::mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes text to path/rel, making the folders on the way; false on failure.
  bool Write(const std::string& rel, std::string_view text) const {
    if (path_.empty()) return false;
    const std::filesystem::path file = path_ / rel;
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return static_cast<bool>(out.flush());
  }

 private:
  std::filesystem::path path_;
};

}  // namespace cindral::fuzzing
