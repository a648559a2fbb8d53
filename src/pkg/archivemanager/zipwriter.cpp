#include "pkg/archivemanager/zipwriter.h"

#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "pkg/core/thread.h"
#include "pkg/gofmt/gofmt.h"

namespace cindral::archivemanager {
namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr std::uint16_t kFlagUTF8 = 0x0800;
constexpr std::uint16_t kVersion20 = 20;
constexpr std::uint16_t kVersion45 = 45;  // needed to read 64-bit records
constexpr std::uint16_t kMadeByUnix = 3 << 8;
constexpr std::uint16_t kExtraZip64 = 0x0001;
constexpr std::uint16_t kExtraTime = 0x5455;
constexpr std::uint32_t kMax32 = 0xffffffff;
constexpr std::uint16_t kMax16 = 0xffff;
// A stream expected this large reserves 64-bit size fields: Deflate output can
// outgrow its input a little.
constexpr std::uint64_t kStreamZip64Above = 0xf0000000;
constexpr std::size_t kBufferSize = 1 << 20;
// A streamed entry is deflated in pieces of this size on several threads.
constexpr std::size_t kStreamPiece = 2u << 20;
// Deflate looks back this far: each piece is primed with the input before it.
constexpr std::size_t kDeflateWindow = 32u << 10;
// zlib's level for streamed pieces: one above the whole-buffer level, since
// zlib at the same level packs less than the whole-buffer compressor.
constexpr int kStreamLevel = kDeflateLevel + 1;
// The start of each piece is packed both with and without short matches, and
// the piece with the way that packed it smaller: data close to random (base64
// text, say) packs better with literals only, ordinary text with matches.
constexpr std::size_t kProbeSize = 128u << 10;
// An empty last block with fixed codes; after a byte-aligned piece it ends
// the stream.
constexpr unsigned char kFinalBlock[2] = {0x03, 0x00};

void Le16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
void Le32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void Le64(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The MS-DOS date and time of t in local time, clamped to what they can hold.
void DosTime(std::time_t t, std::uint16_t& time, std::uint16_t& date) {
  std::tm tm{};
  if (!::localtime_r(&t, &tm) || tm.tm_year < 80) {
    time = 0;
    date = (1 << 5) | 1;  // 1980-01-01
    return;
  }
  if (tm.tm_year > 207) {
    tm = std::tm{};
    tm.tm_year = 207, tm.tm_mon = 11, tm.tm_mday = 31, tm.tm_hour = 23, tm.tm_min = 59, tm.tm_sec = 58;
  }
  time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

std::uint32_t UnixSeconds(std::time_t t) {
  if (t < 0) return 0;
  if (static_cast<std::uint64_t>(t) > kMax32) return kMax32;
  return static_cast<std::uint32_t>(t);
}

errs::error Errno(std::string_view op, int e) { return errs::New(gofmt::Sprintf("%s: %s", op, std::strerror(e))); }

// One piece of a streamed entry: its input, the input just before it, and
// what a worker made of them.
struct Piece {
  std::size_t size = 0;  // of the input
  std::string in;
  std::string primer;
  std::string out;
  std::uint32_t crc = 0;
  bool done = false;
  errs::error err;
};

// Deflates the pieces of one streamed entry on several threads. Each piece is
// primed with the 32 KiB before it and ends byte-aligned (a sync flush), so
// the outputs joined in order are one Deflate stream that only lacks its last
// block. zlib's larger symbol buffer (memory level 9), its level and the
// choice of strategy keep the output at or below what zip makes of the file.
class PieceDeflater {
 public:
  // Threads the system refuses leave the work to those it gave; with none,
  // each piece is deflated where it is submitted.
  explicit PieceDeflater(std::size_t threads) {
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
      auto worker = core::StartThread("the archive's compression", [this] { Work(); });
      if (!worker) break;
      workers_.push_back(std::move(*worker));
    }
  }
  ~PieceDeflater() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    work_.notify_all();
    // The workers are joined here, before the pieces they may hold go away.
    workers_.clear();
  }
  PieceDeflater(const PieceDeflater&) = delete;
  PieceDeflater& operator=(const PieceDeflater&) = delete;

  void Submit(std::shared_ptr<Piece> piece) {
    if (workers_.empty()) {
      if (!here_) here_.emplace();
      Run(*here_, *piece);
      piece->done = true;
      return;
    }
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(piece));
    }
    work_.notify_one();
  }
  void Wait(const Piece& piece) {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return piece.done; });
  }

 private:
  // A zlib stream of one strategy, set up once per worker.
  struct Stream {
    z_stream z{};
    bool ok = false;
    explicit Stream(int strategy) { ok = deflateInit2(&z, kStreamLevel, Z_DEFLATED, -15, 9, strategy) == Z_OK; }
    ~Stream() {
      if (ok) deflateEnd(&z);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
  };

  // What one thread deflates with.
  struct Streams {
    Stream matches{Z_DEFAULT_STRATEGY}, literals{Z_FILTERED};
    std::string scratch;
  };

  static void Run(Streams& s, Piece& piece) {
    piece.err = !(s.matches.ok && s.literals.ok)
                    ? errs::New("deflate: cannot start a stream")
                    : Deflate(Packed(s.matches.z, piece.in, s.scratch) <= Packed(s.literals.z, piece.in, s.scratch)
                                  ? s.matches.z
                                  : s.literals.z,
                              piece);
  }

  void Work() {
    Streams streams;
    while (true) {
      std::shared_ptr<Piece> piece;
      {
        std::unique_lock lock(mu_);
        work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) break;  // the entry failed; what is queued is not wanted
        piece = std::move(queue_.front());
        queue_.pop_front();
      }
      Run(streams, *piece);
      {
        std::lock_guard lock(mu_);
        piece->done = true;
      }
      done_.notify_all();
    }
  }

  // The size that the start of a piece packs to; SIZE_MAX on a zlib failure.
  static std::size_t Packed(z_stream& z, const std::string& in, std::string& scratch) {
    std::size_t n = std::min(in.size(), kProbeSize);
    if (deflateReset(&z) != Z_OK) return SIZE_MAX;
    scratch.resize(deflateBound(&z, n));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(n);
    z.next_out = reinterpret_cast<Bytef*>(scratch.data());
    z.avail_out = static_cast<uInt>(scratch.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) return SIZE_MAX;
    return scratch.size() - z.avail_out;
  }

  static errs::error Deflate(z_stream& z, Piece& piece) {
    piece.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, piece.in.data(), piece.in.size()));
    if (deflateReset(&z) != Z_OK) return errs::New("deflate: stream error");
    if (!piece.primer.empty() &&
        deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(piece.primer.data()),
                             static_cast<uInt>(piece.primer.size())) != Z_OK) {
      return errs::New("deflate: stream error");
    }
    z.next_in = reinterpret_cast<Bytef*>(piece.in.data());
    z.avail_in = static_cast<uInt>(piece.in.size());
    std::size_t have = 0;
    piece.out.resize(deflateBound(&z, piece.in.size()) + 16);
    while (true) {
      z.next_out = reinterpret_cast<Bytef*>(piece.out.data() + have);
      z.avail_out = static_cast<uInt>(piece.out.size() - have);
      int rc = deflate(&z, Z_SYNC_FLUSH);
      if (rc != Z_OK && rc != Z_BUF_ERROR) return errs::New("deflate: stream error");
      have = piece.out.size() - z.avail_out;
      if (z.avail_out != 0) break;  // all input taken and flushed
      piece.out.resize(piece.out.size() * 2);
    }
    piece.out.resize(have);
    std::string().swap(piece.in);
    return nullptr;
  }

  std::mutex mu_;
  std::condition_variable work_, done_;
  std::deque<std::shared_ptr<Piece>> queue_;
  bool stop_ = false;
  std::optional<Streams> here_;  // the submitting thread's, without workers
  std::vector<std::jthread> workers_;
};

// Reads up to n bytes, fewer only at the end of the file.
errs::Result<std::size_t> ReadFull(int fd, char* p, std::size_t n) {
  std::size_t have = 0;
  while (have < n) {
    ssize_t r = ::read(fd, p + have, n - have);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errs::Fail(Errno("read", errno));
    if (r == 0) break;
    have += static_cast<std::size_t>(r);
  }
  return have;
}

}  // namespace

Deflater::Deflater(int level) : c_(libdeflate_alloc_compressor(level)) {}
Deflater::~Deflater() {
  if (c_) libdeflate_free_compressor(c_);
}

errs::error Deflater::Prepare(std::string_view data, PreparedData& out) {
  if (!c_) return errs::New("deflate: out of memory");
  out.Size = data.size();
  if (data.empty()) {
    out.Method = kMethodStore;  // nothing to compress
    out.Crc = 0;
    out.Bytes.clear();
    return nullptr;
  }
  out.Method = kMethodDeflate;
  out.Crc = static_cast<std::uint32_t>(libdeflate_crc32(0, data.data(), data.size()));
  std::size_t n = 0;
  // Compressed straight into the entry's bytes, without clearing them first.
  out.Bytes.resize_and_overwrite(libdeflate_deflate_compress_bound(c_, data.size()), [&](char* p, std::size_t size) {
    n = libdeflate_deflate_compress(c_, data.data(), data.size(), p, size);
    return n;
  });
  if (n == 0) return errs::New("deflate: output does not fit its bound");
  // Held until written: give back what the bound reserved when it is much.
  if (out.Bytes.capacity() - n > 4096 && n < out.Bytes.capacity() / 2) out.Bytes.shrink_to_fit();
  return nullptr;
}

ZipWriter::ZipWriter(int fd) : fd_(fd) { buf_.reserve(kBufferSize); }

errs::error ZipWriter::Fail(errs::error err) {
  if (!failed_) failed_ = err;
  return failed_;
}

errs::error ZipWriter::Flush() {
  std::size_t done = 0;
  while (done < buf_.size()) {
    ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("write archive", errno));
    }
    done += static_cast<std::size_t>(n);
  }
  buf_.clear();
  return nullptr;
}

errs::error ZipWriter::Put(const void* data, std::size_t n) {
  if (failed_) return failed_;
  const auto* p = static_cast<const unsigned char*>(data);
  offset_ += n;
  if (buf_.size() + n > kBufferSize) {
    if (auto err = Flush(); err) return err;
    if (n >= kBufferSize) {
      buf_.assign(p, p + n);
      return Flush();
    }
  }
  buf_.insert(buf_.end(), p, p + n);
  return nullptr;
}

ZipWriter::Central ZipWriter::Start(const ZipEntryInfo& info, std::uint16_t method) {
  Central c;
  c.name = info.Name;
  c.method = method;
  c.offset = offset_;
  if (info.Modified) {
    DosTime(*info.Modified, c.dosTime, c.dosDate);
    c.mtime = UnixSeconds(*info.Modified);
  } else {
    c.dosDate = (1 << 5) | 1;
  }
  std::uint32_t mode = (info.IsDir ? S_IFDIR : S_IFREG) | (info.Mode & 07777);
  c.external = (mode << 16) | (info.IsDir ? 0x10 : 0);
  return c;
}

void ZipWriter::PutTime(std::string& extra, const Central& c) {
  if (!c.mtime) return;
  Le16(extra, kExtraTime);
  Le16(extra, 5);
  extra.push_back(1);  // the modification time follows
  Le32(extra, *c.mtime);
}

// The fields that the local header and the directory record share, from the
// flags to the length of the extra fields.
void ZipWriter::PutShared(std::string& h, const Central& c, bool zip64_sizes, std::size_t extra_size) {
  Le16(h, kFlagUTF8);
  Le16(h, c.method);
  Le16(h, c.dosTime);
  Le16(h, c.dosDate);
  Le32(h, c.crc);
  Le32(h, zip64_sizes ? kMax32 : static_cast<std::uint32_t>(c.csize));
  Le32(h, zip64_sizes ? kMax32 : static_cast<std::uint32_t>(c.usize));
  Le16(h, static_cast<std::uint16_t>(c.name.size()));
  Le16(h, static_cast<std::uint16_t>(extra_size));
}

std::string ZipWriter::LocalHeader(const Central& c, bool zip64_sizes) const {
  std::string extra;
  if (zip64_sizes) {
    Le16(extra, kExtraZip64);
    Le16(extra, 16);
    Le64(extra, c.usize);
    Le64(extra, c.csize);
  }
  PutTime(extra, c);
  std::string h;
  Le32(h, kLocalSig);
  Le16(h, zip64_sizes ? kVersion45 : kVersion20);
  PutShared(h, c, zip64_sizes, extra.size());
  h += c.name;
  h += extra;
  return h;
}

errs::error ZipWriter::AddDir(const ZipEntryInfo& info) {
  if (failed_) return failed_;
  if (info.Name.size() > kMax16) return errs::New("entry name too long: " + info.Name);
  Central c = Start(info, kMethodStore);
  std::string h = LocalHeader(c, false);
  if (auto err = Put(h.data(), h.size()); err) return err;
  central_.push_back(std::move(c));
  return nullptr;
}

errs::error ZipWriter::AddPrepared(const ZipEntryInfo& info, const PreparedData& data) {
  if (failed_) return failed_;
  if (info.Name.size() > kMax16) return errs::New("entry name too long: " + info.Name);
  Central c = Start(info, data.Method);
  c.crc = data.Crc;
  c.usize = data.Size;
  c.csize = data.Bytes.size();
  c.zip64Sizes = c.usize >= kMax32 || c.csize >= kMax32;
  std::string h = LocalHeader(c, c.zip64Sizes);
  if (auto err = Put(h.data(), h.size()); err) return err;
  if (auto err = Put(data.Bytes.data(), data.Bytes.size()); err) return err;
  central_.push_back(std::move(c));
  return nullptr;
}

errs::error ZipWriter::AddBytes(const ZipEntryInfo& info, std::string_view bytes) {
  Deflater d(kThoroughDeflateLevel);
  PreparedData data;
  if (auto err = d.Prepare(bytes, data); err) return err;
  return AddPrepared(info, data);
}

errs::error ZipWriter::AddStream(const ZipEntryInfo& info, int fd, std::uint64_t expected_size,
                                 std::stop_token stop) {
  if (failed_) return failed_;
  if (info.Name.size() > kMax16) return errs::New("entry name too long: " + info.Name);
  if (::lseek(fd, 0, SEEK_SET) < 0) return Errno("seek", errno);
  Central c = Start(info, kMethodDeflate);
  bool zip64 = expected_size >= kStreamZip64Above;
  std::string h = LocalHeader(c, zip64);
  if (auto err = Put(h.data(), h.size()); err) return err;
  std::uint64_t headerAt = c.offset;

  std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  // Pieces read and not yet written: bounds the memory to a few per thread.
  std::size_t inFlight = threads + 2;
  PieceDeflater deflater(threads);
  std::deque<std::shared_ptr<Piece>> pending;
  std::string primer;
  std::uint32_t crc = 0;
  std::uint64_t usize = 0, csize = 0;
  bool eof = false;
  while (!eof || !pending.empty()) {
    if (stop.stop_requested()) return Fail(errs::New(gofmt::Sprintf("%s: stopped before its end", info.Name)));
    while (!eof && pending.size() < inFlight) {
      auto piece = std::make_shared<Piece>();
      piece->in.resize(kStreamPiece);
      auto n = ReadFull(fd, piece->in.data(), kStreamPiece);
      if (!n) return Fail(n.error());  // the entry is half written: the archive is lost
      piece->in.resize(*n);
      piece->size = *n;
      eof = *n < kStreamPiece;
      if (*n == 0) break;
      usize += *n;
      piece->primer = std::move(primer);
      primer.assign(piece->in, piece->in.size() - std::min(piece->in.size(), kDeflateWindow));
      deflater.Submit(piece);
      pending.push_back(std::move(piece));
    }
    if (pending.empty()) break;
    auto piece = std::move(pending.front());
    pending.pop_front();
    deflater.Wait(*piece);
    if (piece->err) return Fail(piece->err);
    crc = static_cast<std::uint32_t>(crc32_combine(crc, piece->crc, static_cast<z_off_t>(piece->size)));
    csize += piece->out.size();
    if (auto err = Put(piece->out.data(), piece->out.size()); err) return err;
  }
  if (auto err = Put(kFinalBlock, sizeof kFinalBlock); err) return err;
  csize += sizeof kFinalBlock;
  if (!zip64 && (usize >= kMax32 || csize >= kMax32)) {
    // The header has no room for the sizes: the file grew past what it said.
    return Fail(errs::New(gofmt::Sprintf("%s grew while it was archived", info.Name)));
  }
  c.crc = crc;
  c.usize = usize;
  c.csize = csize;
  c.zip64Sizes = zip64;
  // The header's fields are known only now; the archive is a file of our own,
  // so they are written into place instead of after the data.
  if (auto err = Flush(); err) return err;
  std::string fixed = LocalHeader(c, zip64);
  if (::pwrite(fd_, fixed.data(), fixed.size(), static_cast<off_t>(headerAt)) != static_cast<ssize_t>(fixed.size())) {
    return Fail(Errno("write archive", errno));
  }
  central_.push_back(std::move(c));
  return nullptr;
}

errs::error ZipWriter::Finish() {
  if (failed_) return failed_;
  std::uint64_t cdStart = offset_;
  for (const auto& c : central_) {
    // The directory repeats 64-bit sizes that a local header carries.
    bool bigSizes = c.zip64Sizes || c.usize >= kMax32 || c.csize >= kMax32;
    bool bigOffset = c.offset >= kMax32;
    std::string extra;
    if (bigSizes || bigOffset) {
      Le16(extra, kExtraZip64);
      Le16(extra, static_cast<std::uint16_t>((bigSizes ? 16 : 0) + (bigOffset ? 8 : 0)));
      if (bigSizes) {
        Le64(extra, c.usize);
        Le64(extra, c.csize);
      }
      if (bigOffset) Le64(extra, c.offset);
    }
    PutTime(extra, c);
    std::uint16_t version = (bigSizes || bigOffset) ? kVersion45 : kVersion20;
    std::string h;
    Le32(h, kCentralSig);
    Le16(h, kMadeByUnix | version);
    Le16(h, version);
    PutShared(h, c, bigSizes, extra.size());
    Le16(h, 0);  // comment
    Le16(h, 0);  // disk
    Le16(h, 0);  // internal attributes
    Le32(h, c.external);
    Le32(h, bigOffset ? kMax32 : static_cast<std::uint32_t>(c.offset));
    h += c.name;
    h += extra;
    if (auto err = Put(h.data(), h.size()); err) return err;
  }
  std::uint64_t cdSize = offset_ - cdStart;
  std::uint64_t count = central_.size();
  bool zip64 = count >= kMax16 || cdSize >= kMax32 || cdStart >= kMax32;
  std::string end;
  if (zip64) {
    std::uint64_t end64At = offset_;
    Le32(end, kEnd64Sig);
    Le64(end, 44);  // size of the rest of this record
    Le16(end, kMadeByUnix | kVersion45);
    Le16(end, kVersion45);
    Le32(end, 0);  // this disk
    Le32(end, 0);  // the directory's disk
    Le64(end, count);
    Le64(end, count);
    Le64(end, cdSize);
    Le64(end, cdStart);
    Le32(end, kEnd64LocatorSig);
    Le32(end, 0);
    Le64(end, end64At);
    Le32(end, 1);  // disks
  }
  Le32(end, kEndSig);
  Le16(end, 0);
  Le16(end, 0);
  Le16(end, zip64 ? kMax16 : static_cast<std::uint16_t>(count));
  Le16(end, zip64 ? kMax16 : static_cast<std::uint16_t>(count));
  Le32(end, zip64 ? kMax32 : static_cast<std::uint32_t>(cdSize));
  Le32(end, zip64 ? kMax32 : static_cast<std::uint32_t>(cdStart));
  Le16(end, 0);  // comment
  if (auto err = Put(end.data(), end.size()); err) return err;
  return Flush();
}

}  // namespace cindral::archivemanager
