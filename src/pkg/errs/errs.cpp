/*
 * Implements the error vocabulary declared in errs.h: the printed text of coded errors, identity
 * matching along cause chains, the fixed error values and the constructors for each coded Err.
 * Most constructors only pick a code and build the message, either with gofmt::Sprintf or by
 * joining fixed opening words to the cause text. The cause-style family is generated from one
 * macro list, so an entry added to CINDRAL_CAUSE_ERRORS gets both overloads declared and defined.
 * Colouring goes through one shared terminal helper used by Err::Text and the version messages.
 * The plain fixed values are single objects made at static initialisation, and Is compares exactly
 * those objects.
 */
#include "pkg/errs/errs.h"

#include "pkg/gofmt/gofmt.h"
#include "pkg/utils/terminal/terminal.h"

namespace cindral::errs {
namespace {

// The package's own terminal helper, built once at start without a logger, so
// whether codes are coloured is decided from the environment at that moment.
const terminal::TerminalHelper& Term() {
  // A function-local static is built on the first call, thread-safely, and then shared by every
  // later call.
  static const terminal::TerminalHelper helper = terminal::NewTerminalHelper(nullptr);
  return helper;
}

constexpr std::string_view kDocsHost = "https://docs.cindral.example";

// Plain concatenation with no separator, since the opening words carry their own trailing blank;
// e.g. "Unable to read file. " and "eof" give "Unable to read file. eof".
std::string Join(std::string_view opening, std::string_view cause) {
  std::string out(opening);
  out += cause;
  return out;
}

// The tool name is spliced into the format itself, twice; the three %s are then filled with the
// coloured detected version, minimum version and documentation address, in that order.
std::string VersionMessage(std::string_view tool, std::string_view minimum, std::string_view detected,
                           std::string_view doc_path) {
  std::string format = std::string(tool) + " version %s detected is not compatible with runner, compatible " +
                       std::string(tool) + " version >= %s, for more detail please refer %s";
  return gofmt::Sprintf(format, Term().Colored(std::string(detected), 96),
                        Term().Colored(std::string(minimum), 96),
                        Term().Colored(std::string(kDocsHost) + std::string(doc_path), 94));
}

}  // namespace

// The coloured code, one blank and kSpacer put five blanks before the message; each extra follows
// kSpacer on the same line, with no line break, so extras {"a"} end in four blanks and "a".
std::string Err::Text() const {
  std::string out = Term().Colored(Code, 91);
  out += " ";
  out += kSpacer;
  out += Message;
  for (const auto& extra : Extras) {
    out += kSpacer;
    out += extra;
  }
  return out;
}

// Compares pointers, not texts, so two errors with equal text match only when they are the same
// object, and a null target matches only a null err. The walk follows Unwrap, so an Err is matched
// through its OrigErr and a WrappedError through its cause.
bool Is(const error& err, const error& target) {
  std::shared_ptr<const IError> cur = err.ptr();
  if (!target) return !cur;
  while (cur) {
    if (cur == target.ptr()) return true;
    cur = cur->Unwrap();
  }
  return false;
}

// Takes the first Err anywhere in the chain, so a wrapped coded error still reports its code.
std::string CodeOf(const error& err) {
  const Err* e = AsErr(err);
  return e ? e->Code : std::string();
}

// Each value is one shared object made here; a fresh New with the same text never matches it under
// Is or ==.
const error ErrRestartRequired = New("Please restart the binary to apply the changes.");
const error ErrJobAborted = New("Job aborted.");
const error ErrParentExited = New("Parent process exited gracefully.");
const error ErrZipSizeExceeded = New("Zip file size exceeded.");
const error ErrDiffExceeded = New("Diff more than allowed.");
const error ErrNoTestsDiscovered = New("No tests discovered.");
const error ErrFailedTasks = New("Failed tasks found.");
const error ErrOrvikErrorFound = New("Orvik error found.");
const error ErrNotFound = New("not found");
const error ErrOutOfMemory = New("out of memory");
const error ErrInvalidFlag = New("Invalid flag");
const error ErrNetworkScanFailed = New("Network Scan failed");
const error ErrNetworkScanTimeout = New("Network Scan Timed Out");

// Each call makes a new wrapper, but Is(OutOfMemory("json"), ErrOutOfMemory) still holds through
// the cause.
error OutOfMemory(std::string_view form) { return Wrap(std::string(form) + ": out of memory", ErrOutOfMemory); }

// These are plain values: turning one into an errs::error copies it into a new object, so they are
// recognised by code through CodeOf, not by identity.
const Err ErrNoUser{"ERR::NO::USER", "Unable to find MV username."};
const Err ErrNoKey{"ERR::NO::KEY", "Unable to find MV access key."};
const Err ErrYamlType{"ERR::YAML::TYP", "Invalid type given in partialReports key in yaml."};
const Err ErrTimeOut{"ERR::TIME::OUT", "Time Exceeded."};
const Err ErrDirNotFound{"ERR::DIR::NTFND", ".m2 directory not found."};
const Err ErrInvalidEnv{"ERR::INV::ENV", "Invalid environment specified."};
const Err ErrUpdateLinkNotFound{"ERR::UPD::NF",
                                gofmt::Sprintf("Cindral cli binary update link not found for OS: %s-%s",
                                               "windows", "amd64")};
const Err ErrAPIMaxAttempt{"ERR::INF::API::MAX::ATTEMPT", "Api server restart max attempt reached."};
const Err ErrTestTypeDetect{"ERR::TST::DTCT", "Unable to detect Test Type."};
const Err ErrJobAbort{"ERR::JOB::ABT", "Job abort failed."};
const Err ErrDataLimit{"ERR::DATA::LMT", "can provide only 1 data json path while using unique identifier."};
const Err ErrTunnelNoTrack{"ERR::TNL::SPRT", "Tunnel mode is not supported with no-track-job flag."};
const Err ErrTunnelAbort{"ERR::TNL::ABT", "Aborting"};
const Err ErrDefaultReports{"ERR::YAML::DEF::RPT",
                            "In 0.2 YAML, Framework.defaultReports must be false when 'report' is set to true"};

// Null passes through. When escaping leaves the text unchanged the same object is returned, so
// identity holds; otherwise the escaped text wraps err, and Is and CodeOf still reach the
// original.
error EscapeControl(const error& err) {
  if (!err) return err;
  std::string text = err.Text();
  std::string escaped = gofmt::EscapeControl(text);
  if (escaped == text) return err;
  return Wrap(std::move(escaped), err);
}

// Without verbose the message is dropped and only the error's text is returned.
std::string PrettyPrintErr(const error& err, std::string_view message, bool verbose) {
  std::string out = err.Text();
  if (verbose) {
    out += kSpacer;
    out += message;
  }
  return out;
}

std::string ErrAddMsg(const error& err, std::string_view message) {
  return err.Text() + "\n" + std::string(kSpacer) + std::string(message);
}

// A null error gives false rather than being matched through its "<nil>" text.
bool ErrTextFileBusy(const error& err) { return err && err.Text().find("text file busy") != std::string::npos; }

// The cause is flattened to text and OrigErr stays empty, so Is and CodeOf cannot reach the cause
// through the result.
Err ErrGen(std::string code, std::string message, const error& cause) {
  return Err(std::move(code), std::move(message), {cause.Text()});
}

// err is taken by value, so the caller's Err is unchanged and a modified copy is returned.
Err ErrGen2(Err err, const std::vector<std::string>& extras) {
  err.Extras.insert(err.Extras.end(), extras.begin(), extras.end());
  return err;
}

// Expands once per CINDRAL_CAUSE_ERRORS entry into the string_view overload; the error overload in
// the header forwards only the cause's text, so these errors never keep the cause object.
#define CINDRAL_DEFINE_CAUSE_ERROR(name, code, opening)                    \
  Err name(std::string_view cause, std::vector<std::string> extras) {      \
    return Err(code, Join(opening, cause), std::move(extras));             \
  }
CINDRAL_CAUSE_ERRORS(CINDRAL_DEFINE_CAUSE_ERROR)
#undef CINDRAL_DEFINE_CAUSE_ERROR

Err ErrNoBry(std::vector<std::string> extras) {
  return Err("ERR::NO::BRY", "Unable to find cindral config file.", std::move(extras));
}
Err ErrBaseBry(std::vector<std::string> extras) {
  return Err("ERR::BASE::BRY", "Unable to find base cindral config file.", std::move(extras));
}
Err ErrReadBrYaml(std::string_view cause, std::vector<std::string> extras) {
  // The cause goes only into the message; e.g. cause "eof" gives "Unable to read cindral yaml.
  // eof".
  return Err("ERR::READ::BR_YAML", Join(gofmt::Sprintf("Unable to read %s yaml. ", "cindral"), cause),
             std::move(extras));
}
Err ErrParBrYaml(std::string_view path, std::string_view cause) {
  return Err("ERR::PAR::BR_YAML", gofmt::Sprintf("Unable to parse %s  error: %+v", path, cause));
}
Err ErrInheritingDiffVerYaml() {
  return Err("ERR::INH::BR_YAML", "Unable to inherit yaml because of yaml version mismatch.");
}
Err ErrInheritingSameYaml(std::string_view path, std::string_view parent_path) {
  return Err("ERR::INH::BR_YAML",
             gofmt::Sprintf("Unable to inherit yaml because of same yaml path %s and parent yaml path %s.", path,
                            parent_path));
}
Err ErrHTTPHost(std::string_view host_setting, std::string_view base_url, std::string_view env,
                std::vector<std::string> extras) {
  return Err("ERR:HTTP:HOST",
             gofmt::Sprintf("Facing problem in connecting with %s :: %s - %s ", host_setting, base_url, env),
             std::move(extras));
}
Err ErrHTTPLink(std::string_view table, std::string_view env, std::string_view os) {
  return Err("ERR:HTTP:LINK", gofmt::Sprintf("Facing problem in connecting with %s - %s - %s ", table, env, os));
}
Err ErrHTTPResp(int status, std::vector<std::string> extras) {
  return Err("ERR::HTTP::RESP", gofmt::Sprintf("non-20x status code %d", status), std::move(extras));
}
Err ErrHTTPNotFound(std::string_view what) {
  return Err("ERR::HTTP::NTFND", gofmt::Sprintf("Http request returned 404 %s", what));
}
Err ErrHTTPReq(std::string_view cause) {
  return Err("ERR::HTTP::NTFND", gofmt::Sprintf("Error in creating Http request %s", cause));
}
Err ErrHTTPGet(std::string_view cause) {
  return Err("ERR::HTTP::GET", gofmt::Sprintf("Error in making GET request %s", cause));
}
Err ErrAPIServerStart(std::string_view cause) {
  return Err("ERR::API::SRV::STR", "Unable to start api server :  \n" + std::string(cause));
}
// Unlike the cause-text constructors, this one keeps the cause as OrigErr, so Is and As reach it;
// the cause's text is also printed into the message through %v.
Err ErrJobDis(const error& cause) {
  Err e("ERR::JOB::DIS", gofmt::Sprintf("Unable to create tasks %v", cause));
  e.OrigErr = cause;
  return e;
}
Err ErrJobStatus(std::string_view status) { return Err("ERR::JOB::STS", gofmt::Sprintf("Job %s!", status)); }
Err ErrArtifactsPol(std::string_view cause) {
  // Always carries one fixed extra line after the message.
  return Err("ERR::ART::POL", Join("Unable to poll for artifacts ", cause),
             {"Unable to parse download artifacts response"});
}
Err ErrTnlInt(std::string_view cause) { return Err("ERR::TUN::INT", gofmt::Sprintf("Err occurred: %s", cause)); }
Err ErrAzcopyDown(std::string_view link) {
  return Err("ERR::AZCOPY::DOWN",
             gofmt::Sprintf("Unable to download azcopy. Please try downloading it from the link %s and place inside "
                            ".cindral directory. Make sure to check any firewall, VPN settings which might block "
                            "this url.",
                            link));
}
Err ErrVantlerDown(std::string_view link) {
  return Err("ERR::VANTLER::DOWN",
             gofmt::Sprintf("Unable to download vantler. Please try downloading it from the link %s and place "
                            "inside .cindral directory. Make sure to check any firewall, VPN settings which might "
                            "block this url.",
                            link));
}
Err ErrInvalidMvnVersion(std::string_view minimum, std::string_view detected) {
  // Each version error passes its own documentation path, appended to the same host inside
  // VersionMessage.
  return Err("ERR::INV::MVN",
             VersionMessage("mvn", minimum, detected, "/support/docs/cindral-yaml-version0.2"));
}
Err ErrInvalidNugetVersion(std::string_view minimum, std::string_view detected) {
  return Err("ERR::INV::NUG",
             VersionMessage("nuget", minimum, detected, "/support/docs/cindral-yaml-version0.3"));
}
Err ErrInvalidCypressVersion(std::string_view minimum, std::string_view detected) {
  return Err("ERR::INV::CYP",
             VersionMessage("cypress", minimum, detected, "/support/docs/cindral-yaml-version0.3"));
}

}  // namespace cindral::errs
