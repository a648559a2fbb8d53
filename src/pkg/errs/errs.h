// The failure vocabulary: the coded error Err with one constructor per failure
// kind, and the fixed plain errors compared by identity.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errs/error.h"

namespace cindral::errs {

// The separator between the parts of error texts, log lines, stage lines and
// the execution plan.
inline constexpr std::string_view kSpacer = "    ";

// A coded error: code, message and extra lines. URL and OrigErr are never printed.
struct Err : public IError {
  std::string Code;
  std::string Message;
  std::string URL;
  std::vector<std::string> Extras;
  error OrigErr;

  Err() = default;
  Err(std::string code, std::string message, std::vector<std::string> extras = {})
      : Code(std::move(code)), Message(std::move(message)), Extras(std::move(extras)) {}

  // The code in bright red, five blanks, the message, then each extra after four blanks.
  std::string Text() const override;
  std::shared_ptr<const IError> Unwrap() const override { return OrigErr.ptr(); }
};

// The Err in err's chain, or null.
inline const Err* AsErr(const error& err) { return As<Err>(err); }
// The code of the Err in err's chain, or "".
std::string CodeOf(const error& err);

// Plain error values, compared by identity.
extern const error ErrRestartRequired;
extern const error ErrJobAborted;
extern const error ErrParentExited;
extern const error ErrZipSizeExceeded;
extern const error ErrDiffExceeded;
extern const error ErrNoTestsDiscovered;
extern const error ErrFailedTasks;
extern const error ErrOrvikErrorFound;
extern const error ErrNotFound;
extern const error ErrInvalidFlag;
extern const error ErrNetworkScanFailed;
extern const error ErrNetworkScanTimeout;
// The cause of a failure for lack of memory (an allocation that failed),
// which a reader reports as an error rather than as a fault of its input;
// a server answers it 503.
extern const error ErrOutOfMemory;
// "<form>: out of memory", caused by ErrOutOfMemory: what a reader or writer
// of that form (json, yaml) reports when an allocation fails.
error OutOfMemory(std::string_view form);

// Fixed coded errors.
extern const Err ErrNoUser;
extern const Err ErrNoKey;
extern const Err ErrYamlType;
extern const Err ErrTimeOut;
extern const Err ErrDirNotFound;
extern const Err ErrInvalidEnv;
extern const Err ErrUpdateLinkNotFound;
extern const Err ErrAPIMaxAttempt;
extern const Err ErrTestTypeDetect;
extern const Err ErrJobAbort;
extern const Err ErrDataLimit;
extern const Err ErrTunnelNoTrack;
extern const Err ErrTunnelAbort;
extern const Err ErrDefaultReports;

// err itself when its text holds no control characters; else an error that
// prints that text with them escaped (gofmt::EscapeControl) and keeps err as
// its cause, so codes and identities are still found. For errors that carry
// text from files to the terminal.
error EscapeControl(const error& err);

// The error's text, then (verbose only) four blanks and the message.
std::string PrettyPrintErr(const error& err, std::string_view message, bool verbose);
// The error's text, a line break, four blanks and the message.
std::string ErrAddMsg(const error& err, std::string_view message);
// True when the error's text contains "text file busy" (exact case).
bool ErrTextFileBusy(const error& err);
// An Err with the given code and message and the cause's text as its one extra.
Err ErrGen(std::string code, std::string message, const error& cause);
// The given Err with extras appended.
Err ErrGen2(Err err, const std::vector<std::string>& extras);

// Constructors whose message is fixed opening words followed by the cause text.
#define CINDRAL_CAUSE_ERRORS(X) \
  X(ErrYmlVal, "ERR::YML::VAL", "Invalid yaml content: ") \
  X(ErrYmlMar, "ERR::YML::MAR", "Unable to marshal yaml contents. ") \
  X(ErrVipBind, "ERR::VIP::BND", "Unable to bind flag. ") \
  X(ErrRecSet, "ERR::REC::SET", "Unable to recursively set. ") \
  X(ErrDataNotfound, "ERR::DATA::NTFND", "Data not found. ") \
  X(ErrIdentifierInvalid, "ERR::DATA::INV", "Invalid identifier. ") \
  X(ErrOsFileInfo, "ERR::OS::FILE", "Unable to get file info. ") \
  X(ErrOsGetDir, "ERR::OS::GET_DIR", "Error while getting working directory. ") \
  X(ErrOsCreateDir, "ERR::OS::CRT_DIR", "Error while creating the directory ") \
  X(ErrOsCreateFile, "ERR::OS::CRT_FILe", "Error while creating the file. ") \
  X(ErrOsRemove, "ERR::OS::RMV", "Unable to remove the file. ") \
  X(ErrOsRemoveAll, "ERR::OS::RMVALL", "Unable to remove path and its sub directory. ") \
  X(ErrOsOpen, "ERR::OS::OPEN", "Couldn't open source file. ") \
  X(ErrOsRead, "ERR::OS::READ", "Unable to read file. ") \
  X(ErrOsWrite, "ERR::OS::WRITE", "Unable to write file. ") \
  X(ErrOsChmod, "ERR::OS::CHMOD", "Unable to change mode of the file. ") \
  X(ErrOsEnv, "ERR::OS::ENV", "Env variable not present. ") \
  X(ErrOsHomeDir, "ERR::OS::HOME", "Unable to get home directory. ") \
  X(ErrIoCopy, "ERR::IO::CPY", "Unable to copy from source to destination. ") \
  X(ErrIoRead, "ERR::IO::READ", "Unable read from io.Reader. ") \
  X(ErrIoWrite, "ERR::IO::WRITE", "Unable to write. ") \
  X(ErrFileWalk, "ERR::FILE::WALK", "Unable to walk directory. ") \
  X(ErrFileIfExist, "ERR::FILE::CHK", "Unable to check if file exists or not. ") \
  X(ErrFilSta, "ERR::FIL::STA", "Unable to extract file stat for ") \
  X(ErrRegxComp, "ERR::REGX::COMP", "Unable to parse the regex expression. ") \
  X(ErrJSONUnmarshal, "ERR::JSON::UN_MAR", "Unable to unmarshal. ") \
  X(ErrJSONMar, "ERR::JSON::MAR", "Unable to marshal. ") \
  X(ErrJSONDecode, "ERR::JSON::DCD", "Unable to Decode encoded JSON value. ") \
  X(ErrXMLUnmar, "ERR::XML::UNMAR", "Unable to unmarshal Xml contents. ") \
  X(ErrXMLMar, "ERR::XML::MAR", "Unable to marshal Xml contents. ") \
  X(ErrRespStruct, "ERR::RESP::STRCT", "Error in response struct. ") \
  X(ErrZipArc, "ERR::ZIP::ARC", "Unable to generate zip. ") \
  X(ErrZipUnarc, "ERR::ZIP::UN_ARC", "Unable to un archive. ") \
  X(ErrZipOpen, "ERR::ZIP::OPN", "Unable to open zip file. ") \
  X(ErrZipWrite, "ERR::ZIP::WRITE", "Unable to write in zip file. ") \
  X(ErrZipUpl, "ERR::ZIP::UPL", "Unable to upload zip file. ") \
  X(ErrHTTPServe, "ERR::HTTP::SRV", "Unable to start http server. ") \
  X(ErrURLParse, "ERR::URL::PAR", "Unable to parse url. ") \
  X(ErrNetListen, "ERR::NET::LSTN", "Unable to listen to port. ") \
  X(ErrNetFreePort, "ERR::NET::PORT", "Unable to get free port. ") \
  X(ErrJobIni, "ERR::JOB::INI", "Unable to create a job. ") \
  X(ErrJobUpl, "ERR::JOB::UPL", "Unable to upload job payload ") \
  X(ErrJobDetail, "ERR::JOB::DTL", "Job details fetch failed. ") \
  X(ErrJobPol, "ERR::JOB::POL", "Unable to poll for jobs ") \
  X(ErrJobFailure, "ERR::JOB::FLR", "Unable to run any task ") \
  X(ErrDispResp, "ERR::DIS::RESP", "Unable to dispatch job. ") \
  X(ErrStagePol, "ERR::STG::POL", "Unable to poll for task stage. ") \
  X(ErrStageLogsDownload, "ERR::STG::DWN", "Unable to download stage logs from tovald ") \
  X(ErrDownloadArtifacts, "ERR::DWN::ART", "Unable to download artifacts from tovald ") \
  X(ErrReportsPol, "ERR::RPT::POL", "Unable to poll for reports. ") \
  X(ErrDownloadReports, "ERR::DWN::RPT", "Unable to download reports from tovald ") \
  X(ErrGitUpload, "ERR::GIT::UPL", "Unable to store git info. ") \
  X(ErrProjectNotFound, "ERR::PROJECT::NTFND", "Project not found. ") \
  X(ErrTunStr, "ERR::TUN::STR", "Unable to start tunnels  ") \
  X(ErrTunStp, "ERR::TUN::STP", "Unable to stop tunnels  ") \
  X(ErrTunRun, "ERR::TUN::RUN", "Tunnel not running. ") \
  X(ErrTunnelResp, "ERR::TUN::RESP", "Tunnel server response has a single data where as expected array of maps. ") \
  X(ErrTunVerify, "ERR::TUN::VRF", "Unable to verify tunnel binary. ") \
  X(ErrInvArch, "ERR::INV::ARCH", "Invalid Architecture/os. ") \
  X(ErrBinUpd, "ERR::BIN::UPD", "Unable to update binary. ") \
  X(ErrBinDown, "ERR::BIN::DOWN", "Unable to download dependency binary. ") \
  X(ErrBinInvalid, "ERR::BIN::INV", "Binary is partially Downloaded. ") \
  X(ErrJarDown, "ERR::JAR::DOWN", "Unable to download jar dependency. ") \
  X(ErrExeDown, "ERR::EXE::DOWN", "Unable to download executor dependency ") \
  X(ErrUpVer, "ERR::UP::VER", "Unable to fetch latest version from upstream  ") \
  X(ErrVerNotFound, "ERR::VER::NTFND", "Version not found. ") \
  X(ErrTskDsc, "ERR::TSK::DSC", "Unable to run test discoverer ") \
  X(ErrTestDsc, "ERR_TEST_DSC", "Test Discovery Error: ")

#define CINDRAL_DECLARE_CAUSE_ERROR(name, code, opening) \
  Err name(std::string_view cause = {}, std::vector<std::string> extras = {}); \
  inline Err name(const error& cause, std::vector<std::string> extras = {}) { \
    return name(cause.Text(), std::move(extras)); \
  }
CINDRAL_CAUSE_ERRORS(CINDRAL_DECLARE_CAUSE_ERROR)
#undef CINDRAL_DECLARE_CAUSE_ERROR

// Constructors with their own shape.
Err ErrNoBry(std::vector<std::string> extras = {});
Err ErrBaseBry(std::vector<std::string> extras = {});
Err ErrReadBrYaml(std::string_view cause, std::vector<std::string> extras = {});
Err ErrParBrYaml(std::string_view path, std::string_view cause);
Err ErrInheritingDiffVerYaml();
Err ErrInheritingSameYaml(std::string_view path, std::string_view parent_path);
Err ErrHTTPHost(std::string_view host_setting, std::string_view base_url, std::string_view env,
                std::vector<std::string> extras = {});
Err ErrHTTPLink(std::string_view table, std::string_view env, std::string_view os);
Err ErrHTTPResp(int status, std::vector<std::string> extras = {});
Err ErrHTTPNotFound(std::string_view what);
Err ErrHTTPReq(std::string_view cause);
Err ErrHTTPGet(std::string_view cause);
Err ErrAPIServerStart(std::string_view cause);
Err ErrJobDis(const error& cause);
Err ErrJobStatus(std::string_view status);
Err ErrArtifactsPol(std::string_view cause);
Err ErrTnlInt(std::string_view cause);
Err ErrAzcopyDown(std::string_view link);
Err ErrVantlerDown(std::string_view link);
Err ErrInvalidMvnVersion(std::string_view minimum, std::string_view detected);
Err ErrInvalidNugetVersion(std::string_view minimum, std::string_view detected);
Err ErrInvalidCypressVersion(std::string_view minimum, std::string_view detected);

}  // namespace cindral::errs
