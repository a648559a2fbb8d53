/*
 * Keeps the process's registered secrets and the replacement list derived from them, and applies
 * that list to log writes, printed text and whole files. Add rebuilds the list under a mutex and
 * publishes it as an immutable shared vector. Current hands readers that vector, and an atomic
 * flag skips the lock while nothing is registered. MaskingWriter fetches the current list on every
 * write, so values added later apply from the next write on. Replacer makes two left-to-right
 * scans, exact-case items first, then ignore-case items against a lower-cased copy.
 */
#include "shared/secrets.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <set>

#include "pkg/core/leftovers.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/encoder.h"
#include "pkg/utils/text.h"
#include "pkg/utils/utils.h"
#include "shared/console.h"

namespace cindral::secrets {
namespace {

// s as a quoted text shows it, without the quotes.
std::string QuotedInner(std::string_view s) {
  // Strips the first and last character, the quotes Quote puts around its result, leaving only the
  // escaped body.
  std::string q = gofmt::Quote(s);
  return q.substr(1, q.size() - 2);
}

// s as a JSON string shows it, without the quotes.
std::string JsonInner(std::string_view s) {
  std::string q = lumber::JsonQuote(s);
  return q.substr(1, q.size() - 2);
}

class FileWriter : public Writer {
 public:
  explicit FileWriter(std::FILE* f) : f_(f) {}
  // For ordinary files each write is flushed at once, and an empty write still flushes; the count
  // returned is the input size.
  errs::Result<std::size_t> Write(std::string_view bytes) override {
    // The console's streams take turns with a spinner or bar drawn on it.
    if (f_ == stdout || f_ == stderr) {
      if (auto e = console::Write(f_, bytes)) return errs::Fail(e);
      return bytes.size();
    }
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f_) != bytes.size())
      return errs::Fail(errs::New(std::strerror(errno)));
    if (std::fflush(f_) != 0) return errs::Fail(errs::New(std::strerror(errno)));
    return bytes.size();
  }

 private:
  std::FILE* f_;
};

class StreamWriter : public Writer {
 public:
  explicit StreamWriter(std::ostream& out) : out_(out) {}
  // The stream state is checked after the flush, so a failure during either step is reported.
  errs::Result<std::size_t> Write(std::string_view bytes) override {
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out_.flush();
    if (!out_) return errs::Fail(errs::New("write failed"));
    return bytes.size();
  }

 private:
  std::ostream& out_;
};

using List = std::shared_ptr<const std::vector<ReplacementItem>>;

class SecretManager;

class MaskingWriter : public Writer {
 public:
  // Holds the manager by reference; GetManager never destroys its manager, so that reference stays
  // valid.
  MaskingWriter(const SecretManager& manager, WriterPtr out) : manager_(manager), out_(std::move(out)) {}
  errs::Result<std::size_t> Write(std::string_view bytes) override;

 private:
  const SecretManager& manager_;
  WriterPtr out_;
};

class SecretManager : public Manager {
 public:
  // Equal SecretVal entries, compared on every field, collapse in set_. The whole list is rebuilt
  // from the full set, then swapped in, so readers keep whatever list they already took.
  void Add(const std::vector<SecretVal>& values) override {
    std::lock_guard lock(mu_);
    for (const auto& v : values) set_.insert(v);
    auto list = std::make_shared<std::vector<ReplacementItem>>(PrepareReplacementList());
    empty_.store(list->empty());
    list_ = std::move(list);
  }

  errs::error MaskFile(const std::string& path) override;

  WriterPtr NewMasker(WriterPtr out) override { return std::make_shared<MaskingWriter>(*this, std::move(out)); }

  std::string Mask(std::string_view text) const override {
    List list = Current();
    if (!list) return std::string(text);
    return NewReplacer(*list).Replace(text);
  }

  std::vector<ReplacementItem> ReplacementList() const override {
    List list = Current();
    return list ? *list : std::vector<ReplacementItem>{};
  }

  // The list a write uses; null when nothing is registered (the cheap path).
  List Current() const {
    // While nothing is registered, this flag lets writers skip the mutex; the list itself is read
    // only under the lock.
    if (empty_.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(mu_);
    return list_;
  }

 private:
  // Each secret is split on newlines and each line trimmed, e.g. "ab\n token123 " yields only
  // "token123", since "ab" is too short without ForceMask. Items follow set_ order, so between
  // exact-case values like "abc" and "abcdef" the shorter sorts first and wins, giving mask +
  // "def".
  std::vector<ReplacementItem> PrepareReplacementList() const {
    std::vector<ReplacementItem> items;
    for (const auto& secret : set_) {
      if (secret.Value.empty()) continue;
      std::string_view rest = secret.Value;
      while (true) {
        std::size_t nl = rest.find('\n');
        std::string_view line = utils::TrimSpace(rest.substr(0, nl));
        // An empty line would put the mask between every two characters of a text.
        if (!line.empty() && (secret.ForceMask || line.size() > 2)) {
          std::string mask = secret.MaskedStr.empty() ? std::string(kDefaultMask) : secret.MaskedStr;
          items.push_back(ReplacementItem{std::string(line), mask, !secret.CaseInSensitive});
          // A message may quote the value ("%q") or carry it inside JSON; the
          // escaped spellings are hidden too.
          std::string quoted = QuotedInner(line), json = JsonInner(line);
          if (quoted != line) items.push_back(ReplacementItem{quoted, mask, !secret.CaseInSensitive});
          if (json != line && json != quoted) items.push_back(ReplacementItem{json, mask, !secret.CaseInSensitive});
        }
        // The last line has no newline after it, so the loop ends there.
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
    }
    return items;
  }

  mutable std::mutex mu_;
  std::set<SecretVal> set_;
  List list_;
  std::atomic<bool> empty_{true};
};

// Reports the input size, not the bytes passed on, because a mask changes the length, e.g. ten
// input bytes holding an eight-byte secret become eighteen.
errs::Result<std::size_t> MaskingWriter::Write(std::string_view bytes) {
  List list = manager_.Current();
  if (!list) return out_->Write(bytes);
  std::string masked = NewReplacer(*list).Replace(bytes);
  auto written = out_->Write(masked);
  if (!written) return written;
  return bytes.size();
}

// Writes a masked copy to a 0600 file beside the path and commits it only after every step
// succeeds; on any earlier error it returns before Commit is called.
errs::error SecretManager::MaskFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errs::New(gofmt::Sprintf("error in opening file: %+v", std::strerror(errno)));

  // Registered from the moment it exists: a stopped run leaves no part of it.
  auto temp = core::FileBeside::Create(path, 0600, [] { return "mask-" + utils::RandSeq(6); });
  if (!temp) return errs::New(gofmt::Sprintf("error in creating temp file: %+v", temp.error().Text()));
  // A close-on-exec duplicate is handed to stdio, so fclose closes only the copy and temp->Close
  // still owns the original descriptor.
  const int fd = ::fcntl(temp->Fd(), F_DUPFD_CLOEXEC, 0);
  std::FILE* tmp = fd < 0 ? nullptr : ::fdopen(fd, "wb");
  if (!tmp) {
    const int e = errno;
    if (fd >= 0) ::close(fd);
    return errs::New(gofmt::Sprintf("error in creating temp file: %+v", std::strerror(e)));
  }
  // Lines go through the masker one by one, as each write is masked on its own.
  std::vector<char> buffer(4096);
  // The buffer is declared before tmp is closed, so it outlives every use by stdio.
  std::setvbuf(tmp, buffer.data(), _IOFBF, buffer.size());
  auto masker = NewMasker(std::make_shared<FileWriter>(tmp));
  errs::error failure;
  std::string line;
  while (!failure && std::getline(in, line)) {
    // Restores the newline getline removed, except on a last line with none, so the copy keeps the
    // original line endings.
    if (!in.eof()) line += '\n';
    if (auto w = masker->Write(line); !w) failure = w.error();
  }
  if (!failure && in.bad()) failure = errs::New("read failed");
  if (std::fclose(tmp) != 0 && !failure) failure = errs::New(std::strerror(errno));
  if (failure) return errs::Wrap(gofmt::Sprintf("error while masking file contents: %+v", failure), failure);
  in.close();

  if (const int e = temp->Close(); e != 0) return errs::New(gofmt::Sprintf("error while masking file contents: %+v", std::strerror(e)));
  if (const int e = temp->Commit(); e != 0) {
    return errs::New(gofmt::Sprintf("error in renaming file: %+v", std::error_code(e, std::generic_category()).message()));
  }
  return nullptr;
}

}  // namespace

// Empty From texts are skipped; for ignore-case items a later duplicate replaces the earlier one's
// mask in fold_to_.
Replacer NewReplacer(const std::vector<ReplacementItem>& items) {
  Replacer r;
  for (const auto& item : items) {
    if (item.From.empty()) continue;
    if (item.IsCaseSensitive) {
      r.exact_.push_back(item);
    } else {
      std::string key = utils::ToLower(item.From);
      r.fold_from_.push_back(key);
      r.fold_to_[key] = item.To;
    }
  }
  return r;
}

// At each position the first matching item in list order is written in its place, otherwise one
// byte is copied, e.g. "abc" to "***" turns "xabcx" into "x***x".
std::string Replacer::Replace(std::string_view text) const {
  std::string pass1;
  if (exact_.empty()) {
    pass1 = std::string(text);
  } else {
    pass1.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
      const ReplacementItem* hit = nullptr;
      for (const auto& item : exact_) {
        if (text.compare(i, item.From.size(), item.From) == 0) {
          hit = &item;
          break;
        }
      }
      if (hit) {
        pass1 += hit->To;
        i += hit->From.size();
      } else {
        pass1 += text[i++];
      }
    }
  }
  if (fold_from_.empty()) return pass1;

  // Matches are found in the lower-cased copy, while unmatched bytes are copied from pass1, so
  // their case is kept.
  std::string lower = utils::ToLower(pass1);
  std::string out;
  out.reserve(pass1.size());
  std::size_t i = 0;
  while (i < pass1.size()) {
    const std::string* hit = nullptr;
    for (const auto& from : fold_from_) {
      if (lower.compare(i, from.size(), from) == 0) {
        hit = &from;
        break;
      }
    }
    if (hit) {
      auto it = fold_to_.find(*hit);
      out += it != fold_to_.end() ? it->second : pass1.substr(i, hit->size());
      i += hit->size();
    } else {
      out += pass1[i++];
    }
  }
  return out;
}

WriterPtr StdoutWriter() {
  // Each writer is a function-local static, created once on first call and shared by every caller.
  static const WriterPtr w = std::make_shared<FileWriter>(stdout);
  return w;
}

WriterPtr StderrWriter() {
  static const WriterPtr w = std::make_shared<FileWriter>(stderr);
  return w;
}

// The write result is discarded, so failures to print go unreported.
void PrintStdout(std::string_view text) { (void)StdoutWriter()->Write(GetManager().Mask(text)); }

void PrintStderr(std::string_view text) { (void)StderrWriter()->Write(GetManager().Mask(text)); }

WriterPtr OstreamWriter(std::ostream& out) { return std::make_shared<StreamWriter>(out); }

Manager& GetManager() {
  // Never destroyed, so masking writers stay valid while the process ends.
  static SecretManager* manager = new SecretManager();
  return *manager;
}

}  // namespace cindral::secrets
