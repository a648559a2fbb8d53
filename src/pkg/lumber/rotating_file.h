// A log file that is rotated before a write would take it past a size limit; rotated
// files are kept for a number of days and optionally gzip-compressed.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "shared/secrets.h"

namespace cindral::lumber {

// True for the names RotatingFile gives the backups of <stem><ext>:
// "<stem>-2006-01-02T15-04-05.000[-N]<ext>[.gz]".
bool IsBackupName(std::string_view name, std::string_view stem, std::string_view ext);

class RotatingFile : public secrets::Writer {
 public:
  // max_age_days <= 0 keeps rotated files forever.
  RotatingFile(std::string path, std::uint64_t max_bytes, int max_age_days, bool compress);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes the bytes in one piece; the file is opened on the first write.
  errs::Result<std::size_t> Write(std::string_view bytes) override;

 private:
  errs::error OpenLocked();
  errs::error RotateLocked();
  void RemoveExpiredLocked();

  std::mutex mu_;
  std::string path_;
  std::uint64_t max_bytes_;
  int max_age_days_;
  bool compress_;
  bool refused_ = false;  // the path is a symbolic link
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace cindral::lumber
