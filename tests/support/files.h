// Reading a whole file in tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace cindral::testsupport {

// The file's bytes, or "" when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The regular files below root, as relative paths ("/" between parts) with
// their contents; empty when root does not exist.
// Writes text to p, making the folders above it first.
inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::map<std::string, std::string> FilesBelow(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[std::filesystem::relative(e.path(), root).generic_string()] = ReadFile(e.path());
  }
  return out;
}

// n bytes that do not compress (a fixed pseudo-random sequence).
inline std::string Incompressible(std::size_t n) {
  std::string out(n, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (auto& ch : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    ch = static_cast<char>(x);
  }
  return out;
}

// A file of size bytes: its first head bytes do not compress, the rest is a
// hole that reads as zeros and takes no disk space.
inline void WriteSparseFile(const std::filesystem::path& p, std::uintmax_t size, std::size_t head = 0) {
  std::ofstream(p, std::ios::binary) << Incompressible(head);
  std::filesystem::resize_file(p, size);
}

}  // namespace cindral::testsupport
