// The blob reader against the stand-in's blob shelf: signed links, listing
// pages, ranged reads, broken bodies and the bound on reads in flight.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <set>

#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/storage/azblob_reader.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace cindral::storage {
namespace {

using testsupport::ReadFile;
using namespace std::chrono_literals;

// A link becomes a service URL that keeps the scheme, host, port and signing terms, exactly as
// escaped. Only http and https are accepted, and a host is required.
TEST(SignedLinkTest, KeepsSchemeHostAndSigningTerms) {
  struct Case {
    const char* link;
    const char* service;  // "" when the link is refused
  } cases[] = {
      {"https://acct.blob.core.windows.net/artefacts/T1?sv=2020&se=2030&sp=rl&sig=ab%2Bc%3D",
       "https://acct.blob.core.windows.net?sv=2020&se=2030&sp=rl&sig=ab%2Bc%3D"},
      {"http://127.0.0.1:8080/artefacts/T1?sv=1&sig=s", "http://127.0.0.1:8080?sv=1&sig=s"},
      // Listing terms in the link are ours to set, not part of the signature.
      {"https://h/artefacts?restype=container&comp=list&prefix=x&marker=m&sig=s", "https://h?sig=s"},
      {"https://h/artefacts/T1", "https://h"},
      {"ftp://h/artefacts?sig=s", ""},
      {"artefacts/T1?sig=s", ""},
      {"https:///artefacts?sig=s", ""},
  };
  for (const auto& c : cases) {
    auto link = ParseSignedLink(c.link);
    // An empty expected service marks a case where the link must be refused.
    if (*c.service == '\0') {
      EXPECT_FALSE(link) << c.link;
      continue;
    }
    ASSERT_TRUE(link) << c.link << ": " << link.error().Text();
    EXPECT_EQ(link->ServiceURL(), c.service) << c.link;
  }
}

// "&amp;" in a name is decoded, a missing Content-Length gives an empty size, and NextMarker is
// kept for the next page. Non-listing XML, another root element, or a negative length is refused.
TEST(BlobListingTest, ReadsNamesSizesAndNextMarker) {
  auto page = ParseBlobListing(R"(<?xml version="1.0" encoding="utf-8"?>
<EnumerationResults ContainerName="artefacts"><Prefix>T</Prefix><Blobs>
<Blob><Name>T/a &amp; b.txt</Name><Properties><Content-Length>12</Content-Length></Properties></Blob>
<Blob><Name>T/no-size</Name><Properties/></Blob>
</Blobs><NextMarker>T/next</NextMarker></EnumerationResults>)");
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->Blobs.size(), 2u);
  EXPECT_EQ(page->Blobs[0].Name, "T/a & b.txt");
  EXPECT_EQ(page->Blobs[0].Size, 12);
  EXPECT_FALSE(page->Blobs[1].Size.has_value());
  EXPECT_EQ(page->NextMarker, "T/next");

  for (const char* bad : {"<html>oops", "<Other/>", "<EnumerationResults><Blobs><Blob><Name>x</Name><Properties>"
                                                    "<Content-Length>-3</Content-Length></Properties></Blob></Blobs>"
                                                    "</EnumerationResults>"}) {
    EXPECT_FALSE(ParseBlobListing(bad)) << bad;
  }
}

// Fills n bytes from the index and the seed, so each blob differs and a range written at the wrong
// offset fails the comparison.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 977) & 0xff);
  return s;
}

class BlobReaderTest : public ::testing::Test {
 protected:
  // The seam is given the service's base URL before the reader is built. Every test's signed link
  // carries "secret-sig", which error texts must never show.
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    seam_.emplace(svc_.BaseURL());
    auto link = ParseSignedLink(svc_.BaseURL() + "/artefacts/T1?sv=1&sig=secret-sig");
    ASSERT_TRUE(link);
    reader_.emplace(*link);
  }

  // Downloads blob into a fresh file; the failure, and the file's bytes.
  std::pair<errs::error, std::string> Download(const BlobItem& blob, const RangeOptions& options = {}) {
    // Each call truncates the same output file and reads it back after closing the descriptor, so
    // the bytes returned are only those this download wrote.
    std::string path = (dir_.path() / "out.bin").string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    errs::error e = reader_->DownloadToFile(core::Background(), "artefacts", blob, fd, options);
    ::close(fd);
    return {e, ReadFile(path)};
  }

  std::vector<fakeservice::RecordedRequest> Reads(const std::string& path) { return svc_.RequestsTo("GET", path); }

  testsupport::TempDir dir_;
  fakeservice::FakeService svc_;
  std::optional<fakeservice::ScopedServiceSeam> seam_;
  std::optional<BlobReader> reader_;
};

// Page size 2 over the five "T1/" blobs gives pages of 2, 2 and 1, and "T10/other" is excluded by
// the trailing slash. Each blob's body is its name, so sizes equal name lengths, for example
// "T1/c/d.txt" is 10.
TEST_F(BlobReaderTest, PagesThroughTheListingWithTheMarker) {
  for (const char* name : {"T1/a", "T1/b", "T1/c/d.txt", "T1/e", "T1/f", "T10/other", "T2/x"}) {
    svc_.PutBlob(std::string("artefacts/") + name, name);
  }
  svc_.SetBlobPageSize(2);
  BlobPager pager(*reader_, "artefacts", "T1/");
  std::vector<std::string> names;
  int pages = 0;
  while (pager.More()) {
    auto page = pager.NextPage(core::Background());
    ASSERT_TRUE(page) << page.error().Text();
    ++pages;
    for (const auto& b : page->Blobs) names.push_back(b.Name + "=" + std::to_string(b.Size.value_or(-1)));
  }
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(names, (std::vector<std::string>{"T1/a=4", "T1/b=4", "T1/c/d.txt=10", "T1/e=4", "T1/f=4"}));
  // The first listing has no marker, and each later one sends the previous page's NextMarker,
  // which is the name of the next blob to list.
  auto listings = svc_.RequestsTo("GET", "/artefacts");
  ASSERT_EQ(listings.size(), 3u);
  EXPECT_EQ(listings[0].params.count("marker"), 0u);
  EXPECT_EQ(listings[1].params.at("marker"), "T1/c/d.txt");
  EXPECT_EQ(listings[2].params.at("marker"), "T1/f");
  for (const auto& r : listings) {
    EXPECT_EQ(r.params.at("restype"), "container");
    EXPECT_EQ(r.params.at("comp"), "list");
    EXPECT_EQ(r.params.at("prefix"), "T1/");
    EXPECT_EQ(r.params.at("sig"), "secret-sig");
    EXPECT_FALSE(r.Header("x-ms-version").empty());
  }
}

// A refused listing reports the status and the error code from the XML body, but not the link's
// signature.
TEST_F(BlobReaderTest, AListingRefusedNamesTheStatusWithoutTheSignature) {
  svc_.Set("GET", "/artefacts", fakeservice::Reply(403, "<?xml version=\"1.0\"?><Error><Code>AuthenticationFailed"
                                                       "</Code></Error>")
                                    .Type("application/xml"));
  auto page = reader_->ListBlobs(core::Background(), "artefacts", "T1", "");
  ASSERT_FALSE(page);
  EXPECT_NE(page.error().Text().find("403 AuthenticationFailed"), std::string::npos) << page.error().Text();
  EXPECT_EQ(page.error().Text().find("secret-sig"), std::string::npos) << page.error().Text();
}

// 2,500,000 bytes in blocks of 1,048,576 bytes make three ranges, the last being 2,097,152 to
// 2,499,999. They are compared as a set because the reads may arrive in any order.
TEST_F(BlobReaderTest, ReadsABlobInRangesWrittenAtTheirOffsets) {
  const std::string body = Pattern(2'500'000, 1);
  svc_.PutBlob("artefacts/T1/big.bin", body);
  auto [e, got] = Download({"T1/big.bin", static_cast<std::int64_t>(body.size())});
  ASSERT_FALSE(e) << e.Text();
  EXPECT_TRUE(got == body);
  auto reads = Reads("/artefacts/T1/big.bin");
  ASSERT_EQ(reads.size(), 3u);
  std::set<std::string> ranges;
  for (const auto& r : reads) ranges.insert(r.Header("x-ms-range"));
  EXPECT_EQ(ranges, (std::set<std::string>{"bytes=0-1048575", "bytes=1048576-2097151", "bytes=2097152-2499999"}));
}

// With no listed size, the reader first sends a HEAD request, then reads the 5000 bytes in
// 2048-byte ranges.
TEST_F(BlobReaderTest, ABlobWithoutListedSizeIsAskedForItFirst) {
  const std::string body = Pattern(5000, 2);
  svc_.PutBlob("artefacts/T1/x", body);
  auto [e, got] = Download({"T1/x", std::nullopt}, RangeOptions{.BlockSize = 2048});
  ASSERT_FALSE(e) << e.Text();
  EXPECT_TRUE(got == body);
  EXPECT_EQ(svc_.RequestsTo("HEAD", "/artefacts/T1/x").size(), 1u);
}

// The 3000-byte blob fits in one 4096-byte range. Each cut read is resumed from the first byte
// that did not arrive, at 1500 and then at 2250, and the bytes still join up exactly.
TEST_F(BlobReaderTest, ARangeCutMidBodyIsReadAgainFromWhereItStopped) {
  const std::string body = Pattern(3000, 3);
  svc_.PutBlob("artefacts/T1/cut", body);
  svc_.CutBlobReads("artefacts/T1/cut", 2);
  auto [e, got] = Download({"T1/cut", 3000}, RangeOptions{.BlockSize = 4096});
  ASSERT_FALSE(e) << e.Text();
  EXPECT_TRUE(got == body);
  auto reads = Reads("/artefacts/T1/cut");
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].Header("x-ms-range"), "bytes=0-2999");
  EXPECT_EQ(reads[1].Header("x-ms-range"), "bytes=1500-2999");  // half of the first read came
  EXPECT_EQ(reads[2].Header("x-ms-range"), "bytes=2250-2999");
}

// The reads keep breaking, so the reader gives up after four resumptions and returns an error that
// still omits the signature.
TEST_F(BlobReaderTest, ARangeThatKeepsBreakingFailsWithoutTheSignature) {
  svc_.PutBlob("artefacts/T1/bad", Pattern(4000, 4));
  svc_.CutBlobReads("artefacts/T1/bad", 1000);
  auto [e, got] = Download({"T1/bad", 4000});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().find("secret-sig"), std::string::npos) << e.Text();
  EXPECT_EQ(Reads("/artefacts/T1/bad").size(), 5u);  // the first read and four resumptions
}

// A missing blob fails outright. A listed size of 50 for a 100-byte blob fails because the reply's
// range does not match what was asked.
TEST_F(BlobReaderTest, RefusedReadsAndWrongRangesFail) {
  svc_.PutBlob("artefacts/T1/x", Pattern(100, 5));
  // Missing blob: the stand-in's 404.
  EXPECT_TRUE(Download({"T1/missing", 10}).first);
  // A size that no longer matches the blob: the reply's range says otherwise.
  auto [e, got] = Download({"T1/x", 50});
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("range"), std::string::npos) << e.Text();
}

// 80,000 bytes in 1000-byte blocks make 80 ranges. The 60ms delay per read keeps several reads
// open at once, so the peak shows both the cap of 30 and real overlap.
TEST_F(BlobReaderTest, NoMoreThanTheAskedRangesAreInFlight) {
  const std::string body = Pattern(80 * 1000, 6);
  svc_.PutBlob("artefacts/T1/many", body);
  svc_.SetBlobReadDelay(60ms);
  auto [e, got] = Download({"T1/many", 80'000}, RangeOptions{.BlockSize = 1000, .Parallel = 30});
  ASSERT_FALSE(e) << e.Text();
  EXPECT_TRUE(got == body);
  EXPECT_EQ(Reads("/artefacts/T1/many").size(), 80u);
  EXPECT_LE(svc_.MaxBlobReadsAtOnce(), 30);
  EXPECT_GE(svc_.MaxBlobReadsAtOnce(), 10);  // they did overlap
}

// A listed size of 0 means the file is written with no request at all.
TEST_F(BlobReaderTest, AnEmptyBlobNeedsNoRead) {
  svc_.PutBlob("artefacts/T1/empty", "");
  auto [e, got] = Download({"T1/empty", 0});
  EXPECT_FALSE(e);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(Reads("/artefacts/T1/empty").empty());
}

}  // namespace
}  // namespace cindral::storage
