/*
 * Reads the job file's text and decodes its preprocessing header (variables, strict flag, base
 * list). readJobText takes the text either from the path or from the "cindral.yaml" entry of the
 * archive UseZip names. decodeHeader parses that text. readYamlFile reads a base file and lays its
 * header over a given starting header. Every read is capped at kMaxJobFileBytes. Failures are
 * logged through the logger and returned as the package's read or parse errors.
 */
#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "config/config.h"
#include "pkg/core/models/codec.h"
#include "pkg/errs/errs.h"
#include "pkg/gofmt/gofmt.h"
#include "pkg/lumber/logger.h"
#include "pkg/utils/utils.h"
#include "pkg/yamlconfigmanager/manager.h"

namespace cindral::yamlconfigmanager {

namespace {

// Compared with the raw stored name, so only an entry at the top of the archive matches;
// "sub/cindral.yaml" does not.
constexpr const char* kZipEntry = "cindral.yaml";
// Logs the cause as an I/O read failure and returns ErrReadBrYaml carrying the cause's text.
errs::error ReadFailure(lumber::Logger& logger, const errs::error& cause) {
  logger.Errorf("%s", errs::ErrIoRead(cause, {gofmt::Sprintf("Unable to read %s yaml config.", kProduct)}).Text());
  return errs::ErrReadBrYaml(cause.Text());
}

// zip_discard closes the archive without writing anything back, which suits a read-only open.
struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};

// Turns a libzip error code into libzip's message text.
std::string ZipOpenText(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return text;
}

errs::Result<std::string> ReadArchivedJobText(const std::string& archive, lumber::Logger& logger) {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> za;
  // A pipe or device would block the open or be read without end.
  struct stat st{};
  // A failed stat falls through to zip_open, which then reports its own code, such as a missing
  // file.
  if (::stat(archive.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    code = ZIP_ER_OPEN;
  } else {
    za.reset(zip_open(archive.c_str(), ZIP_RDONLY, &code));
  }
  if (!za) {
    errs::error err = errs::ErrZipOpen(ZipOpenText(code));
    logger.ErrorPrettyf(err, "Unable to open the zip file path");
    return errs::Fail(err);
  }
  std::string text;
  bool matched = false;
  // libzip returns -1 on error, so the loop does not run and the result is ErrNoBry.
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    // Every entry with this exact name is read, and its bytes are appended to the same text in
    // archive order.
    if (name == nullptr || std::strcmp(name, kZipEntry) != 0) continue;
    matched = true;
    zip_file_t* zf = zip_fopen_index(za.get(), static_cast<zip_uint64_t>(i), 0);
    if (zf == nullptr) {
      errs::error err = errs::ErrZipOpen(zip_strerror(za.get()));
      logger.ErrorPrettyf(err, gofmt::Sprintf("Unable to open %s.yaml config file from zip folder", kProduct));
      return errs::Fail(err);
    }
    char buf[65536];
    while (true) {
      // Reads in 64 KiB pieces, checking the size after each append. At most the limit plus one
      // piece is ever held.
      zip_int64_t n = zip_fread(zf, buf, sizeof buf);
      if (n < 0) {
        errs::error err = errs::ErrReadBrYaml(zip_file_strerror(zf));
        zip_fclose(zf);
        logger.ErrorPrettyf(err, "Error reading from file in zip folder");
        return errs::Fail(err);
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      if (text.size() > kMaxJobFileBytes) {
        zip_fclose(zf);
        return errs::Fail(errs::ErrReadBrYaml(
            gofmt::Sprintf("%s is larger than %d bytes", kZipEntry, kMaxJobFileBytes)));
      }
    }
    // A close failure is reported through the same code-to-text conversion.
    if (int rc = zip_fclose(zf); rc != 0) return errs::Fail(errs::ErrReadBrYaml(ZipOpenText(rc)));
  }
  // An archive without the entry fails with ErrNoBry, not with a read error.
  if (!matched) return errs::Fail(errs::ErrNoBry());
  return text;
}

// The decoded header laid over start: only the keys the text gives replace.
models::YamlPreProcessPayload Overlay(models::YamlPreProcessPayload start, models::YamlPreProcessPayload got) {
  // Given variables replace same-named ones, so {a:1, b:2} over {b:3} gives {a:1, b:3}. Strict can
  // only be turned on here. A non-empty base list replaces the old one whole.
  for (auto& [name, value] : got.Vars) start.Vars[name] = std::move(value);
  if (got.Strict) start.Strict = true;
  if (!got.Base.Yamls.empty()) start.Base = std::move(got.Base);
  return start;
}

}  // namespace

errs::Result<std::string> readYamlText(const std::string& path, lumber::Logger& logger) {
  // Reads only a regular file, up to the job file size cap. A failure is logged before being
  // returned.
  auto text = utils::ReadRegularFile(path, kMaxJobFileBytes);
  if (!text) return errs::Fail(ReadFailure(logger, text.error()));
  return text;
}

errs::Result<std::string> YamlConfigManager::readJobText(const std::string& path) {
  // With UseZip set, path is not read at all; the archive's entry is used instead.
  if (!Cfg().UseZip.empty()) return ReadArchivedJobText(Cfg().UseZip, *logger_);
  return readYamlText(path, *logger_);
}

errs::Result<models::YamlPreProcessPayload> YamlConfigManager::decodeHeader(std::string_view text,
                                                                           const std::string& path) {
  // The path is used only to name the file in the parse error.
  auto header = models::FromYamlText<models::YamlPreProcessPayload>(text);
  if (!header) return errs::Fail(errs::ErrParBrYaml(path, header.error().Text()));
  return header;
}

errs::Result<models::YamlPreProcessPayload> readYamlFile(const std::string& path,
                                                         const models::YamlPreProcessPayload& start,
                                                         lumber::Logger* logger) {
  struct stat st{};
  // A missing file gives ErrBaseBry. Other stat failures are left to the read, which reports them.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return errs::Fail(errs::ErrBaseBry({gofmt::Sprintf("No file found at location %s", path)}));
  }
  auto text = utils::ReadRegularFile(path, kMaxJobFileBytes);
  if (!text) {
    // Without a logger, nothing is logged and the error carries only the read error's text.
    if (logger == nullptr) return errs::Fail(errs::ErrReadBrYaml(text.error().Text()));
    return errs::Fail(ReadFailure(*logger, text.error()));
  }
  auto header = models::FromYamlText<models::YamlPreProcessPayload>(*text);
  if (!header) {
    errs::error err = errs::ErrParBrYaml(path, header.error().Text());
    if (logger != nullptr) logger->Errorf("%s", err.Text());
    return errs::Fail(err);
  }
  // Callers choose the starting header; an empty one yields just the file's own header.
  return Overlay(start, std::move(*header));
}

}  // namespace cindral::yamlconfigmanager
