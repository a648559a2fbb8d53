// The tunnel program's download: when a present program is kept, the digest
// check of what arrives, and what each failure leaves behind.
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "support/faketunnel.h"
#include "support/files.h"
#include "unit/tunnels/tunnel_fixture.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using fakeservice::Reply;
using lumber::Level;

// Gets its tunnel manager, fake service, tool log, target folder and shared temp folder from
// TunnelFixture.
class TunnelDownloadTest : public TunnelFixture {};

// Says what sits at the program path before the download: nothing, the genuine fake program, or a
// planted program with extra bytes.
enum class Present { kNone, kProgram, kPlanted };

// A program that runs and records like the published one but is not it.
std::string Planted() { return testsupport::FakeTunnelBytes() + "planted by the project"; }

TEST_F(TunnelDownloadTest, DownloadTable) {
  // Rows are initialised by position. Fields left off take their defaults: success, no expected
  // logs, one download and no version run.
  struct Row {
    const char* name;
    bool lock_switch;
    Present present;
    std::optional<Reply> config;  // the tunnel server's configuration reply
    std::optional<Reply> download;  // in place of the stand-in program
    std::string digest;             // in place of the true one
    std::string env = "prod";
    std::string want_code = "";  // "" for success
    std::vector<std::pair<Level, std::string>> want_logs = {};
    int want_downloads = 1;
    bool want_version_run = false;
  };
  // Reporting client version 1.2 counts as current for the fake program, while 2.0 makes it out of
  // date (see the "older program replaced" row).
  const Reply config12(200, R"({"config":{"client_version":"1.2"}})");
  const Row rows[] = {
      {"switch off: a present program is fetched again", false, Present::kProgram, config12, {}, ""},
      {"current program kept",
       true,
       Present::kProgram,
       config12,
       {},
       "",
       "prod",
       "",
       {{Level::kDebug, "Tunnel binary already exists at " + Program().string() + ". Skipping download"}},
       0,
       true},
      {"older program replaced",
       true,
       Present::kProgram,
       Reply(200, R"({"config":{"client_version":"2.0"}})"),
       {},
       "",
       "prod",
       "",
       {},
       1,
       true},
      {"configuration endpoint failing",
       true,
       Present::kProgram,
       Reply(503).Forever(),
       {},
       "",
       "prod",
       "",
       {{Level::kError, "ERR:HTTP:HOST"}, {Level::kError, "Facing problem in connecting with TUNNEL_HOST :: "}}},
      {"planted program never run and replaced", true, Present::kPlanted, config12, {}, ""},
      {"digest mismatch", false, Present::kNone, {}, {}, std::string(64, '0'), "prod", "ERR::TUN::VRF"},
      {"error page", false, Present::kNone, {}, Reply(404, "<html>not here</html>").Type("text/html"), "", "prod",
       "ERR:HTTP:LINK"},
      {"unknown environment", false, Present::kNone, {}, {}, "", "qa", "ERR:HTTP:LINK",
       {{Level::kError, "ERR::INV::ENV"}}, 0},
  };
  const std::string program = testsupport::FakeTunnelBytes();
  const std::string path = testsupport::TunnelDownloadPath();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a clean service and disk: routes and request log are cleared, the
    // scenario is reloaded with this row's digest, and the program, private folder and tool log
    // are reset.
    svc_.ClearRoutes();
    svc_.ClearLog();
    ASSERT_EQ(svc_.LoadScenario(testsupport::FakeTunnelScenario(row.digest)), "");
    if (row.download) svc_.Set("GET", path, *row.download);
    if (row.config) svc_.Set("GET", "/v1.0/tunnel/config", *row.config);
    fs::remove(Program());
    fs::remove_all(shared_tmp_.path() / PrivateFolderName());
    std::ofstream(tools_.Log(), std::ios::trunc).close();
    if (row.present != Present::kNone) {
      // A present program is written with mode 0755 so it can be run for the version check.
      std::ofstream(Program(), std::ios::binary) << (row.present == Present::kPlanted ? Planted() : program);
      fs::permissions(Program(), fs::perms(0755));
    }
    global::UseCLIFileLock = row.lock_switch;
    cfg_.Env = row.env;

    errs::error err = Manager()->DownloadBinary(core::Background());

    EXPECT_EQ(errs::CodeOf(err), row.want_code) << err.Text();
    for (const auto& [level, text] : row.want_logs) EXPECT_TRUE(log_.Has(level, text)) << text;
    EXPECT_EQ(static_cast<int>(svc_.RequestsTo("GET", path).size()), row.want_downloads);
    // No request, whether for the configuration, the digest or the download, may carry an
    // Authorization header.
    for (const auto& r : svc_.Requests()) EXPECT_EQ(r.Header("Authorization"), "") << r.path;
    bool ran = false;
    // The program counts as run if any recorded tool call is named MV. Only the kept and
    // older-program rows expect this; the planted program must never be run.
    for (const auto& call : tools_.Calls()) ran = ran || call.name == "MV";
    EXPECT_EQ(ran, row.want_version_run);
    // With the switch off there is no configuration request and the shared temp folder stays
    // empty. With it on, the private folder is its only entry.
    if (!row.lock_switch) {
      EXPECT_TRUE(svc_.RequestsTo("GET", "/v1.0/tunnel/config").empty());
      EXPECT_TRUE(SharedTemp().empty());
    } else {
      EXPECT_EQ(SharedTemp(), std::vector<std::string>{PrivateFolderName()});
    }
    // Whatever happened, only the program itself may be left in the folder.
    for (const auto& e : fs::directory_iterator(target_.path())) {
      EXPECT_EQ(e.path().filename(), "MV");
    }
    // On success the program must match the fake's digest and have exactly mode 0755. On failure
    // with nothing present beforehand, no program may be left.
    if (row.want_code.empty()) {
      // Digests, not bytes: a failure then prints two short lines.
      EXPECT_EQ(testsupport::Sha256Hex(testsupport::ReadFile(Program())), testsupport::FakeTunnelDigest());
      struct stat st {};
      ASSERT_EQ(::stat(Program().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u);
    } else if (row.present == Present::kNone) {
      EXPECT_FALSE(fs::exists(Program()));
    }
  }
  cfg_.Env = "prod";
}

TEST_F(TunnelDownloadTest, PublishedDigestMustBeOneAndFetchable) {
  const std::string path = testsupport::TunnelDownloadPath();
  struct Row {
    const char* name;
    Reply digest;
    std::string want;
  };
  // Each bad digest reply must stop the download with the verify code and a specific reason, and
  // leave the target folder empty.
  const Row rows[] = {
      {"missing", Reply(404, "not found"), "no published digest (status 404)"},
      {"not a digest", Reply(200, "sha256 of MV\n"), "the published digest is not a SHA-256 digest"},
      {"too long", Reply(200, std::string(8192, 'a')), "the published digest is too long"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    svc_.ClearRoutes();
    ASSERT_EQ(svc_.LoadScenario(testsupport::FakeTunnelScenario()), "");
    svc_.Set("GET", path + ".sha256", row.digest);
    errs::error err = Manager()->DownloadBinary(core::Background());
    EXPECT_EQ(errs::CodeOf(err), "ERR::TUN::VRF");
    EXPECT_NE(err.Text().find("Unable to verify tunnel binary. " + row.want), std::string::npos) << err.Text();
    EXPECT_TRUE(fs::is_empty(target_.path()));
  }
  // Upper-case hex in a line as sha256sum writes it for binary files.
  std::string upper = testsupport::FakeTunnelDigest();
  // Upper-case hex with leading spaces and a "*MV" name marker is still accepted, and the program
  // is installed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  svc_.Set("GET", path + ".sha256", Reply(200, "  " + upper + " *MV\n"));
  EXPECT_FALSE(Manager()->DownloadBinary(core::Background()));
  EXPECT_TRUE(fs::exists(Program()));
}

}  // namespace
}  // namespace cindral::testing
