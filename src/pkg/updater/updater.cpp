/*
 * Downloads the client's release for the configured environment and this OS, writes it into a
 * replacement file beside the executable while hashing it with SHA-256, then fetches a detached
 * signature from the release URL plus ".sig". It installs the file only after that signature
 * verifies as Ed25519 over the digest under the build's public key. The order matters: the key is
 * checked before anything is fetched, the digest is final before the signature is read, and Commit
 * is the last step that can fail the update. CheckURL refuses unusable addresses before any
 * network use.
 */
#include "pkg/updater/updater.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <memory>

#include "config/config.h"
#include "pkg/errs/errs.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/httpclient/httpclient.h"
#include "platform/executable.h"
#include "platform/platform_info.h"

namespace cindral::updater {
namespace {

// Five minutes per request; the same client is reused for the small signature fetch.
constexpr auto kDownloadTimeout = std::chrono::seconds(300);
// Ed25519 signatures are always 64 bytes, so any other length is refused before the key is even
// parsed.
constexpr size_t kSignatureSize = 64;
// Anything longer than a signature is not one; the reply is cut off there.
constexpr size_t kSignatureLimit = 4096;

// Why url is no usable absolute http(s)-style address, or "".
std::string CheckURL(const std::string& url) {
  // The scheme must be non-empty: "://host" gives sep == 0 and is refused like a URL without
  // "://".
  auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return gofmt::Sprintf("parse %q: missing protocol scheme", url);
  // Spaces, control bytes and DEL anywhere in the URL are refused, not just in the host.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return gofmt::Sprintf("parse %q: invalid character in URL", url);
  }
  auto host_end = url.find_first_of("/?#", sep + 3);
  if (url.substr(sep + 3, host_end == std::string::npos ? std::string::npos : host_end - sep - 3).empty()) {
    return gofmt::Sprintf("parse %q: missing host", url);
  }
  return "";
}

// Frees the digest context on every early return of both the verifier and the download.
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

}  // namespace

// Cheap checks first: a missing key or a wrong-length signature fails without touching OpenSSL's
// parser.
std::string CheckReleaseSignature(std::string_view digest, std::string_view signature,
                                  std::string_view public_key_pem) {
  if (public_key_pem.empty()) return "no release signing key in this build";
  if (signature.size() != kSignatureSize) {
    return gofmt::Sprintf("the release signature has %d bytes instead of %d", signature.size(), kSignatureSize);
  }
  // A read-only memory BIO over the caller's PEM bytes, which outlive it because both belong to
  // this call.
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())),
                                          BIO_free);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  // A well-formed RSA or EC key is reported as unusable too; only Ed25519 is accepted.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return "the release signing key is unusable";
  MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 takes no separate digest algorithm, so the signed message is the 32-byte SHA-256
  // digest itself, not the release bytes.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return "the release signature cannot be checked";
  }
  // Only a result of 1 is a match; 0 and negative error results both give "does not match".
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
  return ok == 1 ? "" : "the release signature does not match";
}

errs::error Updater::UpdateApplication(const core::Context& ctx, const std::string& version) {
  // The link table is taken again on every update.
  Links = global::BinaryDownloadLink();
  if (!Links.contains(Config->Env)) {
    if (Logger) Logger->Errorf("%s", errs::ErrInvalidEnv.Text());
    return errs::ErrInvalidEnv;
  }
  std::string_view os = platform::OSName();
  // The table's entry for this environment and OS is a format string that receives the version.
  std::string url = gofmt::Sprintf(global::Lookup(Links, Config->Env, os), version);
  if (auto why = CheckURL(url); !why.empty()) return errs::ErrBinUpd(why);

  if (Logger) {
    Logger->Infof("Auto updating binary ...................");
    Logger->Debugf("Download url: %s", httpclient::RedactURL(url));
  }
  // Without a key nothing could be checked, so nothing is fetched.
  if (!CanUpdateItself()) return errs::ErrBinUpd("no release signing key in this build");

  // Created beside Executable; until Commit the running file is untouched.
  auto file = platform::ReplacementFile::Create(Executable);
  if (!file) return errs::ErrBinUpd(file.error());

  // The release goes straight to disk and through the digest as it arrives.
  MdCtx sha(EVP_MD_CTX_new());
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
    return errs::ErrBinUpd("cannot compute the release digest");
  }
  // The sink can only say stop, so it keeps the reason here for the code after Do.
  errs::error write_failure;
  httpclient::Request req;
  req.Method = "GET";
  req.URL = url;
  req.Ctx = ctx;
  req.SetBasicAuth(Config->User, Config->Key);
  // An endless or over-long body must not fill the disk beside the executable.
  fileutils::BodyLimit limit(httpclient::RedactURL(url));
  req.BodyHead = [&](int, const httpclient::Header& headers) { limit.Head(headers); };
  req.BodySink = [&](std::string_view chunk) {
    // The limit is charged before the write, so a chunk that goes over it never reaches the disk.
    if (auto err = limit.Take(chunk.size())) {
      write_failure = err;
      return false;
    }
    if (auto err = file->Write(chunk)) {
      write_failure = err;
      return false;
    }
    // Hashed only after a successful write, so the digest covers exactly the bytes in the file.
    EVP_DigestUpdate(sha.get(), chunk.data(), chunk.size());
    return true;
  };
  auto client = httpclient::GetClient(kDownloadTimeout);
  auto res = client->Do(req);
  // Checked before the reply so that a stopped download is reported by its own cause, whatever Do
  // returned.
  if (write_failure) return errs::ErrBinUpd(write_failure);
  if (!res) return errs::ErrHTTPLink(global::kBinaryDownloadLinkLabel, Config->Env, os);
  if (res->StatusCode != 200) return errs::ErrHTTPResp(res->StatusCode);

  unsigned char digest[EVP_MAX_MD_SIZE];
  // Set by EVP_DigestFinal_ex; 32 for SHA-256.
  unsigned int digest_len = 0;
  if (EVP_DigestFinal_ex(sha.get(), digest, &digest_len) != 1) return errs::ErrBinUpd("cannot compute the release digest");

  // The signature sits beside the release and comes from the same place.
  std::string signature;
  bool too_long = false;
  httpclient::Request sig_req;
  sig_req.Method = "GET";
  // E.g. ".../cli" gives ".../cli.sig", fetched with the same credentials and context.
  sig_req.URL = url + ".sig";
  sig_req.Ctx = ctx;
  sig_req.SetBasicAuth(Config->User, Config->Key);
  // Collects at most kSignatureLimit bytes into signature and sets too_long when the reply has
  // more.
  sig_req.BodySink = httpclient::LimitedSink(signature, kSignatureLimit, too_long);
  auto sig_res = client->Do(sig_req);
  // Checked first: an over-long body means no usable signature whatever the status.
  if (too_long) return errs::ErrBinUpd("the release signature is too long");
  if (!sig_res) return errs::ErrBinUpd("the release signature could not be fetched: " + sig_res.error().Text());
  if (sig_res->StatusCode != 200) {
    return errs::ErrBinUpd(gofmt::Sprintf("no release signature (status %d)", sig_res->StatusCode));
  }
  if (auto why = CheckReleaseSignature(std::string_view(reinterpret_cast<char*>(digest), digest_len), signature,
                                       ReleasePublicKey());
      !why.empty()) {
    return errs::ErrBinUpd(why);
  }

  // The only step that touches Executable; every return above leaves it as it was.
  if (auto err = file->Commit()) return errs::ErrBinUpd(err);
  if (Logger) Logger->Debugf("New binary downloaded successfully ");

  // Nothing reads the marker; failing to write it must not turn an installed
  // update into a failure.
  if (auto err = platform::CreateOrTruncateNoFollow(std::string(global::UpdateMarkerName), 0666)) {
    if (Logger) Logger->Warnf("Unable to write the update marker %s: %v", global::UpdateMarkerName, err);
  }
  return nullptr;
}

// The logger may be null; every use in UpdateApplication checks it first.
std::unique_ptr<Updater> NewUpdater(const config::Config* cfg, lumber::Logger* logger, std::string executable) {
  return std::make_unique<Updater>(cfg, logger, std::move(executable));
}

}  // namespace cindral::updater
