// A streaming ZIP writer: entries go to the file in the order they are added,
// each local header followed by its data, and the central directory at the
// end. Content is either compressed ahead (so workers can do it in parallel) or
// deflated from an open file in a stream, so a large file never sits in memory.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/error.h"

struct libdeflate_compressor;

namespace cindral::archivemanager {

inline constexpr std::uint16_t kMethodStore = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;
// The Deflate level of a compressed entry: close to zip's default in size,
// and much faster with a whole-buffer compressor.
inline constexpr int kDeflateLevel = 6;
// One level up searches deeper for matches: source text packs a few percent
// smaller, as small as zip's default, at about half the speed. For entries
// where the size matters more than the time: the first bytes of a project,
// and the small entries made in memory.
inline constexpr int kThoroughDeflateLevel = 7;

struct ZipEntryInfo {
  std::string Name;  // "/" between folders; a folder's name ends with "/"
  bool IsDir = false;
  std::uint32_t Mode = 0;                // permission bits
  std::optional<std::time_t> Modified;   // none: no modification time
};

// An entry's content, already compressed.
struct PreparedData {
  std::uint16_t Method = kMethodDeflate;
  std::uint32_t Crc = 0;
  std::uint64_t Size = 0;             // uncompressed
  std::string Bytes;                  // as stored
};

// A whole-buffer Deflate compressor; one per thread.
class Deflater {
 public:
  explicit Deflater(int level = kDeflateLevel);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Fills out with the CRC-32, the size and the compressed form of data.
  errs::error Prepare(std::string_view data, PreparedData& out);

 private:
  libdeflate_compressor* c_;
};

class ZipWriter {
 public:
  // Writes to fd from its current position 0; the fd stays the caller's.
  explicit ZipWriter(int fd);

  errs::error AddDir(const ZipEntryInfo& info);
  errs::error AddPrepared(const ZipEntryInfo& info, const PreparedData& data);
  // Compresses bytes here, at the thorough level, and adds them.
  errs::error AddBytes(const ZipEntryInfo& info, std::string_view bytes);
  // Deflates the content of fd from its start to its end in a stream, piece
  // by piece on every hardware thread, holding a few pieces per thread. The
  // size is the expected one, to reserve the 64-bit size fields when they may
  // be needed; a file that outgrows 32-bit fields without them fails. A stop
  // requested on the way fails it between two pieces.
  errs::error AddStream(const ZipEntryInfo& info, int fd, std::uint64_t expected_size, std::stop_token stop = {});
  // Writes the central directory and the end records.
  errs::error Finish();

  std::uint64_t Entries() const { return central_.size(); }

 private:
  struct Central {
    std::string name;
    std::uint16_t method = 0;
    std::uint16_t dosTime = 0, dosDate = 0;
    std::uint32_t crc = 0;
    std::uint64_t csize = 0, usize = 0, offset = 0;
    std::uint32_t external = 0;
    std::optional<std::uint32_t> mtime;
    bool zip64Sizes = false;  // the local header has 64-bit sizes
  };

  Central Start(const ZipEntryInfo& info, std::uint16_t method);
  std::string LocalHeader(const Central& c, bool zip64_sizes) const;
  static void PutTime(std::string& extra, const Central& c);
  static void PutShared(std::string& h, const Central& c, bool zip64_sizes, std::size_t extra_size);
  errs::error Put(const void* data, std::size_t n);
  errs::error Flush();
  errs::error Fail(errs::error err);

  int fd_;
  std::uint64_t offset_ = 0;  // bytes written so far, buffered ones included
  std::vector<unsigned char> buf_;
  std::vector<Central> central_;
  errs::error failed_;
};

}  // namespace cindral::archivemanager
