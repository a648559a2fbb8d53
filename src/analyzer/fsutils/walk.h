// The parallel project walk: worker tasks list folders and examine files at
// the same time, each worker reading into a buffer of its own that it reuses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/errs/error.h"

namespace cindral::analyzer::fsutils {

enum class EntryType { kDir, kRegular, kOther };

// One listed entry. path is relative to the walk's root with "/" separators;
// the root itself is ".".
struct Entry {
  std::string_view path;
  std::string_view name;
  EntryType type;
};

// The skip test's answer: examine (files only), pass over (a folder is still
// entered), or pass over and do not enter.
enum class Visit { kExamine, kSkip, kSkipDir };
// Folders are listed by several workers at once, so skip must be safe to call
// from several threads.
using SkipPath = std::function<Visit(const Entry& entry)>;

// An opened regular file, handed to OnFile.
class File {
 public:
  File(int fd, int64_t size, std::unique_ptr<char[]>& buffer, size_t& capacity)
      : fd_(fd), size_(size), buffer_(buffer), capacity_(capacity) {}
  int64_t Size() const { return size_; }
  // Up to limit bytes from the start of the file, in the worker's buffer
  // (valid until the next file).
  ::cindral::errs::Result<std::string_view> ReadHead(size_t limit);

 private:
  int fd_;
  int64_t size_;
  std::unique_ptr<char[]>& buffer_;
  size_t& capacity_;
};

using OnFile = std::function<::cindral::errs::Result<std::string>(std::string_view path, File& file)>;
// Receives each examined file's value; calls never overlap.
using OnWalkResult = std::function<::cindral::errs::error(std::string value)>;

// What a walk saw: regular files listed and not pruned by skip (kSkipDir).
struct WalkStats {
  int64_t files = 0;
};

// Walks the tree under root with workers tasks (0: one per processor, less
// while other walks of the process run beside it). Each
// listed entry but "." and ".." goes through skip; entries of other types
// than folders and regular files are never opened. A file to examine is
// opened relative to its folder without following a link and without
// blocking, and must then be a non-empty regular file, else it is passed
// over; folders are opened the same way, so nothing swapped for a link after
// listing leads out of the tree. The first failure ends the walk: "walk
// error: %w" (listing), "file open error: %w", "stat error: %w", or an error
// of on_file or on_result; the context's end ends it with the context's error.
::cindral::errs::error WalkDir(const ::cindral::core::Context& ctx, const std::string& root, const SkipPath& skip, const OnFile& on_file,
                    const OnWalkResult& on_result, int workers = 0, WalkStats* stats = nullptr);

}  // namespace cindral::analyzer::fsutils
