#include "pkg/archivemanager/zipwriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "support/files.h"
#include "support/temp_dir.h"

namespace cindral::archivemanager {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;

struct ReadEntry {
  std::string name;
  std::string body;
  std::uint32_t attributes = 0;
  std::time_t mtime = 0;
  std::uint16_t method = 0;
  std::uint64_t packed = 0;  // the compressed size
};

// Every entry of an archive as another reader sees it.
std::vector<ReadEntry> ReadBack(const fs::path& path) {
  std::vector<ReadEntry> out;
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!z) {
    ReadEntry e;
    e.name = "<cannot open: " + std::to_string(code) + ">";
    return {e};
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    auto u = static_cast<zip_uint64_t>(i);
    ReadEntry e;
    e.name = zip_get_name(z, u, ZIP_FL_ENC_RAW);
    zip_stat_t st;
    zip_stat_index(z, u, 0, &st);
    e.mtime = st.mtime;
    e.method = st.comp_method;
    e.packed = st.comp_size;
    zip_uint8_t os = 0;
    zip_file_get_external_attributes(z, u, 0, &os, &e.attributes);
    if (zip_file_t* f = zip_fopen_index(z, u, 0)) {
      char buf[65536];
      zip_int64_t n;
      while ((n = zip_fread(f, buf, sizeof buf)) > 0) e.body.append(buf, static_cast<std::size_t>(n));
      if (n < 0) e.body = "<read error>";
      zip_fclose(f);
    }
    out.push_back(std::move(e));
  }
  zip_discard(z);
  return out;
}

bool UnzipTests(const fs::path& path) {
  std::string cmd = "unzip -tq '" + path.string() + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::string Mixed(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n);
  const char* words[] = {"alpha ", "beta ", "gamma\n", "delta ", "\x01\xff", "epsilon "};
  while (s.size() < n) {
    if (rng() % 4 == 0) {
      s.push_back(static_cast<char>(rng()));
    } else {
      s += words[rng() % 6];
    }
  }
  s.resize(n);
  return s;
}

class ZipWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = tmp.path() / "out.zip";
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    if (fd >= 0) ::close(fd);
  }
  TempDir tmp;
  fs::path path;
  int fd = -1;
};

// Every kind of entry the archive holds, read back by two other readers:
// names (UTF-8), contents, Unix modes, times and methods.
TEST_F(ZipWriterTest, EntriesReadBackWhole) {
  std::string big = Mixed(9 << 20, 1);
  fs::path bigFile = tmp.path() / "big";
  std::ofstream(bigFile, std::ios::binary) << big;
  int bigFd = ::open(bigFile.c_str(), O_RDONLY);
  ASSERT_GE(bigFd, 0);
  std::string small = Mixed(70000, 2);
  const std::time_t when = 1588760000;  // 2020-05-06

  ZipWriter zw(fd);
  Deflater d;
  PreparedData prepared;
  ASSERT_FALSE(d.Prepare(small, prepared));
  EXPECT_LT(prepared.Bytes.size(), small.size());
  ASSERT_FALSE(zw.AddDir({"dir/", true, 0750, when}));
  ASSERT_FALSE(zw.AddPrepared({"dir/sm\xc3\xa5ll.txt", false, 0640, when}, prepared));
  PreparedData empty;
  ASSERT_FALSE(d.Prepare("", empty));
  ASSERT_FALSE(zw.AddPrepared({"empty", false, 0600, when}, empty));
  ASSERT_FALSE(zw.AddStream({"big.bin", false, 0755, when}, bigFd, big.size()));
  ::close(bigFd);
  ASSERT_FALSE(zw.AddBytes({"untimed.json", false, 0644, std::nullopt}, "{}"));
  ASSERT_FALSE(zw.Finish());
  EXPECT_EQ(zw.Entries(), 5u);

  auto entries = ReadBack(path);
  ASSERT_EQ(entries.size(), 5u);
  struct Want {
    std::string name;
    std::string body;
    std::uint32_t mode;
    std::uint16_t method;
  };
  std::vector<Want> want = {{"dir/", "", S_IFDIR | 0750, ZIP_CM_STORE},
                            {"dir/sm\xc3\xa5ll.txt", small, S_IFREG | 0640, ZIP_CM_DEFLATE},
                            {"empty", "", S_IFREG | 0600, ZIP_CM_STORE},
                            {"big.bin", big, S_IFREG | 0755, ZIP_CM_DEFLATE},
                            {"untimed.json", "{}", S_IFREG | 0644, ZIP_CM_DEFLATE}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(entries[i].name, want[i].name);
    EXPECT_TRUE(entries[i].body == want[i].body);
    EXPECT_EQ(entries[i].attributes >> 16, want[i].mode);
    EXPECT_EQ(entries[i].method, want[i].method);
    if (i < 4) {
      EXPECT_LE(std::abs(entries[i].mtime - when), 2);  // DOS time keeps even seconds
    }
  }
  EXPECT_TRUE(UnzipTests(path));
  // The extended timestamp carries the exact second, the DOS fields the day.
  std::string cmd = "TZ=UTC unzip -Z -T '" + path.string() + "' > '" + (tmp.path() / "list").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string list = ReadFile(tmp.path() / "list");
  EXPECT_NE(list.find("20200506.101320 dir/"), std::string::npos) << list;
  EXPECT_NE(list.find("19800101.000000 untimed.json"), std::string::npos) << list;
}

// Reserved 64-bit size fields for a stream expected to be huge; other readers
// take them as they take the 32-bit ones.
TEST_F(ZipWriterTest, StreamWithReservedSixtyFourBitSizes) {
  std::string body = Mixed(5 << 20, 3);
  fs::path file = tmp.path() / "f";
  std::ofstream(file, std::ios::binary) << body;
  int in = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(in, 0);
  ZipWriter zw(fd);
  ASSERT_FALSE(zw.AddStream({"f", false, 0644, 0}, in, 0xf8000000ull));
  ::close(in);
  ASSERT_FALSE(zw.Finish());
  auto entries = ReadBack(path);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].body == body);
  EXPECT_TRUE(UnzipTests(path));
}

// A streamed file is deflated in pieces on several threads and joined into
// one stream: at piece boundaries, for a file emptied since it was listed,
// for input that does not compress, and for a long run that references data
// across the boundaries.
TEST_F(ZipWriterTest, StreamedPiecesJoinIntoOneStream) {
  std::mt19937 rng(7);
  std::string random(3 << 20, '\0');
  for (auto& c : random) c = static_cast<char>(rng());
  // A block that does not compress, repeated: only a look back finds it again.
  const std::string block = random.substr(0, 30000);
  std::string repeated;
  while (repeated.size() < (5u << 20) + 3) repeated += block;
  struct Case {
    std::string name;
    std::string body;
  } cases[] = {{"empty", ""},
               {"one-byte", "x"},
               {"two-pieces-exactly", Mixed(4 << 20, 5)},
               {"random", random},
               {"repeated", repeated}};
  ZipWriter zw(fd);
  for (const auto& c : cases) {
    fs::path file = tmp.path() / c.name;
    std::ofstream(file, std::ios::binary) << c.body;
    int in = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    ASSERT_FALSE(zw.AddStream({c.name, false, 0644, 0}, in, 13u << 20));
    ::close(in);
  }
  ASSERT_FALSE(zw.Finish());
  auto entries = ReadBack(path);
  ASSERT_EQ(entries.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(entries[i].name, cases[i].name);
    EXPECT_TRUE(entries[i].body == cases[i].body);
  }
  // Each piece is primed with the data before it, so the repeated block is
  // stored once, then as matches of at most 258 bytes (under 3 bytes each);
  // unprimed, every piece would store it again.
  EXPECT_LT(entries[4].packed, block.size() + repeated.size() / 258 * 3);
  EXPECT_LT(entries[3].packed, random.size() + random.size() / 100);
  EXPECT_TRUE(UnzipTests(path));
}

TEST_F(ZipWriterTest, WriteFailuresAreReportedAndSticky) {
  int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  ZipWriter zw(full);
  // Small entries wait in the buffer; the failure shows when it is written.
  EXPECT_FALSE(zw.AddBytes({"a", false, 0644, std::nullopt}, "a"));
  auto err = zw.Finish();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("write archive"), std::string::npos) << err.Text();
  EXPECT_TRUE(zw.AddBytes({"b", false, 0644, std::nullopt}, "b"));
  ::close(full);

  ZipWriter named(fd);
  EXPECT_TRUE(named.AddDir({std::string(70000, 'n') + "/", true, 0755, 0}));
}

}  // namespace
}  // namespace cindral::archivemanager
