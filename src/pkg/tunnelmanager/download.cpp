// The tunnel program's download. The file is run on the user's machine, so it
// is kept only when its SHA-256 equals the digest that the service publishes
// beside it, and a program already in the target directory (where a project
// could have planted one) is run or kept only on the same condition.
#include <openssl/evp.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "pkg/errs/errs.h"
#include "pkg/execute/execute.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/global/global.h"
#include "pkg/lumber/logger.h"
#include "pkg/tunnelmanager/tunnelmanager.h"
#include "pkg/utils/url.h"
#include "platform/platform_info.h"

namespace cindral::tunnelmanager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Stage = fileutils::FetchOutcome::Stage;

// Name of the lock file that serializes tunnel program downloads between runs.
constexpr std::string_view kBinaryLockName = "MV.lock";
// Passed through httpclient::Scaled before use, both here and for kVersionRunLimit.
constexpr auto kBinaryLockTimeout = 300s;
constexpr auto kVersionRunLimit = 30s;
// Appended to the download link, so "<link>" publishes its digest at "<link>.sha256".
constexpr std::string_view kDigestSuffix = ".sha256";
// A digest file holds one line; anything longer is not one.
constexpr std::size_t kDigestLimit = 4096;
// A SHA-256 digest is 32 bytes, which is 64 hex characters.
constexpr std::size_t kDigestHexLength = 64;

// Deleter that lets unique_ptr free the OpenSSL digest context on every return path.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The file's SHA-256 in lower-case hex, read in pieces.
errs::Result<std::string> FileSHA256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errs::Fail(errs::New(gofmt::Sprintf("open %s: cannot be read", path)));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return errs::Fail(errs::New("cannot compute a SHA-256 digest"));
  }
  std::vector<char> buf(64 * 1024);
  // The read fails on the last, short piece, but gcount is still above zero, so the tail is hashed
  // too; the loop ends on the next read, with gcount 0.
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
  // bad() marks a real read failure, as opposed to the end of file that ends the loop.
  if (in.bad()) return errs::Fail(errs::New(gofmt::Sprintf("read %s: failed", path)));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) return errs::Fail(errs::New("cannot compute a SHA-256 digest"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // Each byte becomes two nibbles, high first, so 0xa3 gives "a3"; the result is lower case to
    // match ParsePublishedDigest.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

// What a JSON value of the wrong type says when it is found under where.
errs::error WrongType(const nlohmann::json& value, std::string_view where, std::string_view want) {
  // The message takes the form of a JSON decoding error and names the value's actual type, where
  // it was found and the type wanted.
  return errs::New(gofmt::Sprintf("json: cannot unmarshal %s into %s of type %s", value.type_name(), where, want));
}

// The version of the tunnel program that the tunnel server's configuration
// reply names under "config"."client_version"; "" when it names none.
errs::Result<std::string> DecodeClientVersion(const std::string& body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return errs::Fail(errs::New("the tunnel configuration is not valid JSON"));
  // A literal null reply, a missing or null "config", and a missing or null "client_version" all
  // yield "" rather than an error.
  if (doc.is_null()) return std::string();
  if (!doc.is_object()) return errs::Fail(WrongType(doc, "the tunnel configuration", "object"));
  auto config = doc.find("config");
  if (config == doc.end() || config->is_null()) return std::string();
  if (!config->is_object()) return errs::Fail(WrongType(*config, "field \"config\"", "object"));
  auto version = config->find("client_version");
  if (version == config->end() || version->is_null()) return std::string();
  if (!version->is_string()) return errs::Fail(WrongType(*version, "field \"config.client_version\"", "string"));
  return version->get<std::string>();
}

}  // namespace

errs::Result<std::string> ParsePublishedDigest(std::string_view text) {
  // Only the first whitespace-delimited word is taken, so "ABCD…  tunnel\n" yields the
  // 64-character hex word alone; empty or blank text gives an empty word and fails.
  size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  size_t end = start;
  while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
  std::string word(text.substr(start, end - start));
  bool hex = word.size() == kDigestHexLength;
  for (char& c : word) {
    // Every character must be hex and the length exactly 64; the word is lower-cased along the way
    // so it compares equal to FileSHA256's output.
    hex = hex && std::isxdigit(static_cast<unsigned char>(c));
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (!hex) return errs::Fail(errs::New("the published digest is not a SHA-256 digest"));
  return word;
}

std::string TunnelManager::GetDownloadLink() {
  const auto& table = global::TunnelDownloadLink();
  // An unknown environment and a platform with no link both log and return ""; only the platform
  // case builds its own error text.
  if (!table.contains(Cfg->Env)) {
    Logger->Errorf("%s", errs::ErrInvalidEnv.Text());
    return "";
  }
  std::string link = global::Lookup(table, Cfg->Env, platform::PlatformKey());
  if (link.empty()) {
    auto err = errs::ErrInvArch(gofmt::Sprintf("Invalid runtime and architecture - %s - %s", platform::OSName(),
                                               platform::ArchName()));
    Logger->Errorf("%s", err.Text());
  }
  return link;
}

errs::Result<std::string> TunnelManager::publishedDigest(const core::Context& request_ctx, const std::string& link) {
  std::string body;
  bool too_long = false;
  httpclient::Request req;
  req.URL = link + std::string(kDigestSuffix);
  req.Ctx = request_ctx;
  req.CheckURL = fileutils::CheckToolURL;
  req.BodySink = httpclient::LimitedSink(body, kDigestLimit, too_long);
  auto res = httpClient->Do(req);
  // Checked first, so a body over kDigestLimit is reported as too long even when the request
  // itself also failed.
  if (too_long) return errs::Fail(errs::New("the published digest is too long"));
  if (!res) return errs::Fail(errs::Wrap("the published digest could not be fetched: " + res.error().Text(), res.error()));
  // Any status other than 200 means no digest, and the check that uses it fails.
  if (res->StatusCode != 200) {
    return errs::Fail(errs::New(gofmt::Sprintf("no published digest (status %d)", res->StatusCode)));
  }
  return ParsePublishedDigest(body);
}

errs::error TunnelManager::checkDigest(const core::Context& request_ctx, const std::string& link,
                                       const std::string& path) {
  // The published digest is fetched before the file is hashed; either failure is returned
  // unchanged.
  auto want = publishedDigest(request_ctx, link);
  if (!want) return want.error();
  auto have = FileSHA256(path);
  if (!have) return have.error();
  if (*have != *want) {
    return errs::New(gofmt::Sprintf("its SHA-256 digest %s differs from the published %s", *have, *want));
  }
  return nullptr;
}

// Returns true when the program must be fetched again; every failure on the way also yields true.
bool TunnelManager::isUpdateRequired(const std::string& program) {
  // Without the lock runs do not coordinate, so every run fetches its own copy.
  if (!global::UseCLIFileLock) return true;

  const std::string url = global::Lookup(global::TunnelServerBaseURL(), Cfg->Env) + "/v1.0/tunnel/config";
  if (auto bad = utils::CheckRequestURL(url)) {
    Logger->Errorf("%s", errs::ErrHTTPReq(bad.Text()).Text());
    return true;
  }
  httpclient::Request req;
  req.URL = url;
  req.Ctx = ctx;
  auto res = httpClient->Do(req);
  if (!res) {
    Logger->Errorf("%s", httpclient::NoReplyError(res.error(), errs::ErrHTTPHost(global::kTunnelHostLabel,
                                                                               httpclient::RedactURL(url), Cfg->Env))
                             .Text());
    return true;
  }
  // The wanted version comes from the server's configuration reply.
  auto version = DecodeClientVersion(res->Body);
  if (!version) {
    Logger->Errorf("%s", errs::ErrJSONDecode(version.error()).Text());
    return true;
  }

  // The digest is checked before the program is ever started, so a file that differs from the
  // published one is replaced and never run.
  if (auto err = checkDigest(ctx, GetDownloadLink(), program)) {
    Logger->Debugf("Tunnel binary at %s is not the published one (%v); downloading it again", program, err);
    return true;
  }

  // Started directly: the target directory's path is never read as shell
  // text, and a program that does not answer cannot hold the lock for long.
  auto [run_ctx, cancel] = core::WithTimeout(ctx, httpclient::Scaled(kVersionRunLimit));
  execute::ExecOptions options;
  options.WriteToBuffer = true;
  options.Cwd = targetDir;
  execute::ExecResult run = execute::RunProgram(run_ctx, program, {"--version"}, options);
  cancel();
  if (run.Error) {
    Logger->Errorf("%s", errs::ErrTnlInt(gofmt::Sprintf("Tunnel version check failed: %v", run.Error)).Text());
    return true;
  }
  // Update only when the output lacks the wanted version; an empty version is found in any output,
  // so then the digest check alone decides.
  return run.Stdout.find(*version) == std::string::npos;
}

errs::error TunnelManager::DownloadBinary(const core::Context& request_ctx) {
  const std::string program = (fs::path(targetDir) / ProgramName()).string();
  // The lock object stays in scope for the rest of the function, so both the existence check and
  // the download happen while it is held.
  auto lock = AcquireFileLock(LockFilePath(kBinaryLockName), httpclient::Scaled(kBinaryLockTimeout), request_ctx);
  if (!lock) return lock.error();

  auto exists = fileutils::Exists(program);
  // A failed existence check is treated like a missing file, and the program is downloaded.
  if (exists && *exists && !isUpdateRequired(program)) {
    Logger->Debugf("Tunnel binary already exists at %s. Skipping download", program);
    return nullptr;
  }

  const std::string link = GetDownloadLink();
  Logger->Debugf("Download tunnel binary from %s", httpclient::RedactURL(link));
  Logger->Debugf("Tunnel binary download path %s", program);

  httpclient::Request req;
  req.URL = link;
  req.Ctx = request_ctx;
  req.CheckURL = fileutils::CheckToolURL;
  // Only a complete 200 reply reaches the check, and only a checked file
  // takes the program's place.
  auto got = fileutils::FetchToFile(*httpClient, std::move(req), program, 0755, /*runnable=*/true,
                                    [&](const std::string& temp) { return checkDigest(request_ctx, link, temp); });
  // Each failing stage maps to its own error; request and status failures share the download-link
  // error for the environment and platform.
  switch (got.stage) {
    case Stage::kDone:
      return nullptr;
    case Stage::kRequest:
    case Stage::kStatus:
      return errs::ErrHTTPLink(global::kTunnelDownloadLinkLabel, Cfg->Env, platform::PlatformKey());
    case Stage::kCreate:
      return errs::ErrOsCreateFile(got.error);
    case Stage::kWrite:
      return errs::ErrIoCopy(got.error);
    case Stage::kCheck:
      return errs::ErrTunVerify(got.error);
    case Stage::kPlace:
      return errs::ErrOsChmod(got.error);
  }
  // Reached only if the stage holds a value that no case names.
  return nullptr;
}

}  // namespace cindral::tunnelmanager
