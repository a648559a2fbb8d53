// Process-wide registry of secret values, and writers that mask every registered
// value before text reaches a log sink or a file.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/errs/error.h"

namespace cindral::secrets {

// Shown in place of a secret when the value names no mask of its own.
inline constexpr std::string_view kDefaultMask = "****************";

// One registered secret; equal values collapse in the registry.
struct SecretVal {
  std::string Value{};  // may hold several lines; each is masked on its own
  bool CaseInSensitive = false;
  std::string MaskedStr{};  // empty: kDefaultMask
  bool ForceMask = false;  // also mask lines of two characters or fewer

  friend auto operator<=>(const SecretVal&, const SecretVal&) = default;
};

struct ReplacementItem {
  std::string From;
  std::string To;
  bool IsCaseSensitive = true;
};

// A byte sink. Every log sink is one, so the masker can sit in front of any of them.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all bytes; the count is the number of input bytes consumed.
  virtual errs::Result<std::size_t> Write(std::string_view bytes) = 0;
};
using WriterPtr = std::shared_ptr<Writer>;

// Standard output / standard error through stdio (flushed per write), so lines keep
// their order with other console output of the process.
WriterPtr StdoutWriter();
WriterPtr StderrWriter();
// Texts the program prints itself (help, "Error: ..." lines, notices): every
// registered value is masked first, like in the log sinks.
void PrintStdout(std::string_view text);
void PrintStderr(std::string_view text);
// A writer over a stream the caller keeps alive.
WriterPtr OstreamWriter(std::ostream& out);

// Replaces exact-case items first (at each position the earliest item in the list
// wins), then ignore-case items, which are matched literally.
class Replacer {
 public:
  std::string Replace(std::string_view text) const;

 private:
  friend Replacer NewReplacer(const std::vector<ReplacementItem>& items);
  std::vector<ReplacementItem> exact_;
  std::vector<std::string> fold_from_;  // lower-cased ignore-case texts, in list order
  std::unordered_map<std::string, std::string> fold_to_;
};

Replacer NewReplacer(const std::vector<ReplacementItem>& items);

class Manager {
 public:
  virtual ~Manager() = default;
  // Registers values; from the next write on every masking writer hides them.
  virtual void Add(const std::vector<SecretVal>& values) = 0;
  // Rewrites the file with every registered value masked.
  virtual errs::error MaskFile(const std::string& path) = 0;
  // A writer that masks registered values and passes the result to out.
  virtual WriterPtr NewMasker(WriterPtr out) = 0;
  // The text with every registered value masked.
  virtual std::string Mask(std::string_view text) const = 0;
  virtual std::vector<ReplacementItem> ReplacementList() const = 0;
};

// The one manager of the process, created on first use.
Manager& GetManager();

}  // namespace cindral::secrets
