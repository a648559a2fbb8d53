// File helpers: existence tests, copying, creation, and downloads that land
// in place only when complete.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/errs/error.h"

namespace cindral::httpclient {
class HTTPClient;
class Header;
struct Request;
}  // namespace cindral::httpclient

namespace cindral::fileutils {

// (true) when path exists (file or folder), (false) when it does not, the
// failure otherwise. Links are followed.
errs::Result<bool> Exists(const std::string& path);
// As Exists, but a symbolic link is looked at itself.
errs::Result<bool> CheckIfExists(const std::string& path);
// Copies src into dst (created or emptied, 0666), flushes it to disk and, with
// keep_mode, gives dst the permission bits of src (a link not followed).
errs::error CopyFile(const std::string& src, const std::string& dst, bool keep_mode);
// Copies src into the open file out (dst names it in errors), with src's
// permission bits when keep_mode is set, and syncs it; out stays open.
errs::error CopyInto(const std::string& src, int out, const std::string& dst, bool keep_mode);
// When path is missing: a folder with its parents (0755), or a file with its
// parent folders (0755) created empty (0755). An existing path is left alone.
errs::error CreateIfNotExists(const std::string& path, bool is_folder);
// Writes data to path, creating it (and its folders) when missing. An existing
// file without overwrite: "file already exists and overwriting is not
// allowed"; with empty data an existing file keeps its content.
errs::error CreateFileAtPath(const std::string& path, std::string_view data, bool overwrite);

// Writes data to name inside the folder sub of dir (sub made with 0755 when
// missing), the file created or emptied with mode under the user's umask.
// Neither sub nor name may be a symbolic link: a link is refused, so nothing
// is written wherever it points.
errs::error WriteFileInSubfolder(const std::string& dir, const std::string& sub, const std::string& name,
                                 std::string_view data, unsigned mode);

// Writes data to a fresh file beside path and renames it onto path, with
// mode under the user's umask: a reader sees the old content or the whole
// new one, a failed write leaves no file behind, and a symbolic link at path
// is replaced, never followed. Not flushed to disk (files that the next run
// writes again).
errs::error ReplaceFile(const std::string& path, std::string_view data, unsigned mode);
// As ReplaceFile, with the content made in pieces: produce hands each piece,
// in order, to the writer it is given (a content too large to hold whole).
// After a failed write the later pieces are dropped and the failure returned.
using ChunkWriter = std::function<void(std::string_view)>;
errs::error ReplaceFileStreamed(const std::string& path, unsigned mode,
                                const std::function<void(const ChunkWriter&)>& produce);

// GETs url through a retrying client (300 s per attempt) into dest. The body
// goes to a temporary file beside dest, which replaces dest only after a
// complete 200 reply; any other status is an "ERR::HTTP::RESP" error and no
// file is left behind.
errs::error DownloadFile(const std::string& url, const std::string& dest,
                         const core::Context& ctx = core::Context());

// ---- The download engine shared with the tool downloads --------------------
struct FetchOutcome {
  enum class Stage { kDone, kRequest, kStatus, kCreate, kWrite, kCheck, kPlace };
  Stage stage = Stage::kDone;
  int status = 0;     // the reply's status, once one came
  errs::error error;  // the failure of the stage, null when done
};
// Sends req (a GET) through client and writes the body to a temporary file in
// dest's folder (which must exist) created with mode under the user's umask
// (a runnable one, a program, keeps mode's owner bits whatever the umask
// takes away). Only a 200 reply is kept: check, when given, may refuse the
// finished temporary file by returning an error (kCheck); then the file is
// renamed onto dest. A body may be no longer than the Content-Length its reply
// announces, nor, without one, than DownloadCeiling(): a longer one (or an
// announcement above the ceiling) stops the transfer as a kWrite failure.
// Every failure removes the temporary file.
FetchOutcome FetchToFile(httpclient::HTTPClient& client, httpclient::Request req, const std::string& dest,
                         unsigned mode, bool runnable,
                         const std::function<errs::error(const std::string& temp_path)>& check = nullptr);

// The most bytes a download without an announced length may have: 1 GiB,
// far above any file the service hands out. The test plumbing variable
// "CINDRAL_TEST_DOWNLOAD_CEILING" (a byte count) lowers it.
std::uint64_t DownloadCeiling();

// Holds one download's body to the length its reply announces, or to
// DownloadCeiling() when none is announced (an announcement above the
// ceiling refuses the body before its first byte). Head takes the reply's
// headers (the request's BodyHead); Take counts each piece before it is kept
// and gives the error that ends the transfer once a piece would pass the
// limit; Restart counts again from nothing for a body fetched anew.
class BodyLimit {
 public:
  explicit BodyLimit(std::string shown_url);
  void Head(const httpclient::Header& headers);
  errs::error Take(std::size_t n);
  void Restart() { taken_ = 0; }

 private:
  std::string shown_url_;
  std::uint64_t ceiling_;
  std::uint64_t limit_;
  std::optional<std::uint64_t> announced_;
  std::uint64_t taken_ = 0;
};

// Whether a tool may be fetched from url: https, or http only to the local
// stand-in service named by the test variable.
bool ToolURLAllowed(std::string_view url);
// ToolURLAllowed as an error, "refusing to download a program over plain
// http: <url>"; set as Request::CheckURL so every redirect hop is held to it.
errs::error CheckToolURL(std::string_view url);

// A folder of the program's own in the temporary folder, made by mkdtemp
// (0700, so no other local user can put or change files in it) and removed
// with everything in it when the object goes.
class PrivateTempDir {
 public:
  // "<temporary folder>/<prefix>XXXXXX"; the failure of mkdtemp otherwise.
  static errs::Result<PrivateTempDir> Make(std::string_view prefix);
  PrivateTempDir(PrivateTempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  PrivateTempDir& operator=(PrivateTempDir&&) = delete;
  PrivateTempDir(const PrivateTempDir&) = delete;
  ~PrivateTempDir();
  const std::string& Path() const { return path_; }

 private:
  explicit PrivateTempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace cindral::fileutils
