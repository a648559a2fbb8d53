// Builds the project archive of a folder as a run does and prints the best
// time of REPEATS builds, the archive's size and the peak resident memory.
//   archive_bench whole PROJECT [REPEATS]  a whole archive (kind 0)
//   archive_bench diff PROJECT [REPEATS]   a differential archive (kind 1)
//                                          against a digest of PROJECT made
//                                          beforehand: nothing is written
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <xxhash.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "pkg/archivemanager/archivemanager.h"
#include "pkg/archivemanager/zipwriter.h"
#include "pkg/errs/error.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "quiet_logger.h"

namespace {

using namespace cindral;
namespace fs = std::filesystem;

// Hands over a digest made beforehand; whole archives fetch nothing.
class DigestClient : public httpclient::HTTPClient {
 public:
  // The zipped digest that MakeDigest fills in. It stays empty in whole mode, where every request
  // fails.
  std::string body;
  errs::Result<httpclient::Response> Do(const httpclient::Request& req) override {
    if (body.empty()) return errs::Fail(errs::New("no requests in this benchmark"));
    httpclient::Response r;
    r.StatusCode = 200;
    // With a BodySink, the whole body goes to the sink in one call, and a refusal becomes an
    // error. Otherwise the body is returned in the Response. The request's address is never looked
    // at.
    if (req.BodySink) {
      if (!req.BodySink(body)) return errs::Fail(errs::New("refused"));
    } else {
      r.Body = body;
    }
    return r;
  }
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The digest the service would keep of the project: every file and folder
// with its hash and size, zipped. Returns the bytes hashed.
std::uint64_t MakeDigest(const fs::path& project, DigestClient& client) {
  nlohmann::json data = nlohmann::json::array();
  std::uint64_t bytes = 0;
  // Every entry is stored by its path relative to the project, so project/src/a.cs becomes
  // "src/a.cs". Folders get Digest 0 and Size 0.
  for (auto it = fs::recursive_directory_iterator(project); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), project).string();
    if (it->is_directory()) {
      data.push_back({{"filePath", rel}, {"isDir", true}, {"Digest", 0}, {"Size", 0}});
    } else if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      XXH64_state_t* st = XXH64_createState();
      XXH64_reset(st, 0);
      std::vector<char> buf(1 << 20);
      std::uint64_t size = 0;
      // The test also admits the last short read. For a 2.5 MiB file, read fails on the third pass
      // but gcount is 0.5 MiB, so the chunks hashed are 1, 1 and 0.5 MiB. The loop ends when
      // gcount is 0.
      while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
        XXH64_update(st, buf.data(), static_cast<std::size_t>(in.gcount()));
        size += static_cast<std::uint64_t>(in.gcount());
      }
      bytes += size;
      data.push_back({{"filePath", rel}, {"isDir", false}, {"Digest", XXH64_digest(st)}, {"Size", size}});
      XXH64_freeState(st);
    }
  }
  std::string json = nlohmann::json{{"data", data}, {"basePath", "b"}}.dump();
  // The process id in the name keeps runs at the same time from sharing the file. The zip is
  // deleted once its bytes are in client.body.
  fs::path zip = fs::temp_directory_path() / ("archive-bench-digest-" + std::to_string(::getpid()) + ".zip");
  int fd = ::open(zip.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  archivemanager::ZipWriter zw(fd);
  // A truthy result from AddBytes or Finish is an error, and the run aborts rather than time an
  // archive against a broken digest.
  if (zw.AddBytes({"digest.json", false, 0644, std::nullopt}, json) || zw.Finish()) std::abort();
  ::close(fd);
  client.body = ReadAll(zip);
  fs::remove(zip);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s whole|diff PROJECT [REPEATS]\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  // Without a third argument, three builds are timed.
  int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
  config::Config cfg;
  cfg.TargetDirectory = argv[2];
  benchrun::QuietLogger log;
  auto client = std::make_shared<DigestClient>();
  auto kind = models::DifferentialUploadType::kNone;
  models::ProjectDetails project;
  std::uint64_t hashed = 0;
  if (mode == "diff") {
    kind = models::DifferentialUploadType::kDifferential;
    // The digest is built before the manager exists and before any timing, so the hashing is not
    // in the reported seconds. Its byte total is printed as "hashed".
    hashed = MakeDigest(argv[2], *client);
    project.Default.BasePath = "base";
    project.Default.DigestPath = "digest";
    // Any address works here, because DigestClient answers every request with its body whatever
    // the URL.
    project.Default.DigestSASURL = "http://127.0.0.1:1/digest.zip";
  }
  auto am = archivemanager::NewArchiveManager(&log, &cfg, client);
  models::BriselYamlConfig job;
  // best keeps the fastest build, and path keeps the archive of the last build, whose size is
  // printed.
  double best = 1e300;
  std::string path;
  for (int i = 0; i < repeats; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = am->Archive(core::Context::Background(), "cindral-code-bench", "version: 0.2\n", job, {}, project, kind);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r) {
      std::fprintf(stderr, "archive failed: %s\n", r.error().Text().c_str());
      return 1;
    }
    path = *r;
    if (s < best) best = s;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // ru_maxrss is the peak of the whole process. In diff mode it therefore also covers building the
  // digest.
  std::printf("seconds %.3f\nbytes %ju\npeak_kib %ld\npath %s\nhashed %ju\nthreads %u\n", best,
              static_cast<std::uintmax_t>(fs::file_size(path)), ru.ru_maxrss, path.c_str(),
              static_cast<std::uintmax_t>(hashed), std::max(1u, std::thread::hardware_concurrency()));
  return 0;
}
