/*
 * Checks two paths through the vantler tool manager. The first turns testDiscovery args and the
 * matrix os list into a command line. The second is UpdateVantler, which compares the installed
 * tool with the upstream version and, when they differ, downloads a replacement from up to three
 * mirrors in turn. The fixture starts a fake service, points the service seam at it and fills the
 * prod mirror tables for this platform's key with that service's URLs, so every request is logged
 * and can be checked by path. Installed tools are shell scripts, and the cases treat their printf
 * output as the tool's reported version.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "../../fakeservice/client_seam.h"
#include "../../fakeservice/fakeservice.h"
#include "config/config.h"
#include "pkg/core/models/job_record.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "pkg/vantlermanager/vantlermanager.h"
#include "platform/platform_info.h"

namespace cindral::vantlermanager {
namespace {

namespace fs = std::filesystem;
using fakeservice::Reply;

// Splits on any whitespace, so the comparison ignores argument order once the lists are sorted.
std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The rows expect the following. A text value gives --key=value, and only query's value is
// double-quoted. A list gives its first element joined to the flag and the rest as separate words,
// with floats printed to six decimals (2.5 becomes 2.500000). A top-level number, map or null adds
// nothing. --targetOs comes from the last os entry and ends the command.
TEST(VantlerCommandTest, ArgumentsByKindAndTargetOs) {
  config::Config cfg;
  VantlerManager vm(cfg, nullptr, nullptr);
  struct Case {
    std::string name;
    yaml::AnyMap args;
    std::vector<std::string> os;
    std::vector<std::string> want_words;  // after "vantler", any order
    std::string want_tail;
  };
  const Case cases[] = {
      {"text, list, boolean",
       {{"query", yaml::Any("tag=a")}, {"tags", yaml::Any(yaml::Any::Array{"x", "y"})}, {"verbose", yaml::Any(true)}},
       {},
       {"--query=\"tag=a\"", "--tags=x", "y", "--verbose=true"},
       ""},
      {"target os takes the last value",
       {{"query", yaml::Any("q")}},
       {"win", "linux"},
       {"--query=\"q\"", "--targetOs=linux"},
       " --targetOs=linux "},
      {"bare number, map and null add nothing",
       {{"retries", yaml::Any(3)}, {"nested", yaml::Any(yaml::AnyMap{{"a", yaml::Any(1)}})}, {"none", yaml::Any()}},
       {},
       {},
       ""},
      {"list elements by kind",
       {{"mix", yaml::Any(yaml::Any::Array{yaml::Any(1), yaml::Any(2.5), yaml::Any(false), yaml::Any("t")})},
        {"off", yaml::Any(false)},
        {"plain", yaml::Any("v")}},
       {},
       {"--mix=1", "2.500000", "false", "t", "--off=false", "--plain=v"},
       ""},
  };
  for (const auto& c : cases) {
    models::BriselYamlConfig rec;
    rec.TestDiscovery["args"] = yaml::Any(c.args);
    // The os list is set only when a case gives one, so the other cases have no os entry in the
    // matrix.
    if (!c.os.empty()) rec.Matrix["os"] = c.os;
    auto cmd = vm.VantlerCommandBuilder(core::Background(), rec);
    ASSERT_TRUE(cmd.has_value()) << c.name;
    auto words = Words(*cmd);
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words.front(), "vantler") << c.name;
    // Drops the leading "vantler" and sorts both lists, because only the tail's position is
    // asserted.
    words.erase(words.begin());
    auto want = c.want_words;
    std::sort(words.begin(), words.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(words, want) << c.name << ": " << *cmd;
    // The tail includes a trailing blank, so " --targetOs=linux " requires the command to end with
    // a blank after the last argument.
    if (!c.want_tail.empty()) {
      EXPECT_TRUE(cmd->ends_with(c.want_tail)) << *cmd;
    }
    EXPECT_EQ(cmd->find("  "), std::string::npos) << "one blank before each argument: " << *cmd;
  }
  // Args that are not a map yield the bare word "vantler" with no arguments.
  models::BriselYamlConfig none;
  none.TestDiscovery["args"] = yaml::Any("not a map");
  EXPECT_EQ(*vm.VantlerCommandBuilder(core::Background(), none), "vantler");
}

class VantlerTest : public ::testing::Test {
 protected:
  // The service must be running before the seam takes its base URL. mkdtemp fills in the XXXXXX of
  // tmpl in place. version_path_ drops the first BaseURL().size() characters of the prod lookup
  // URL, leaving the path the fake service logs when that URL begins with the service's base URL.
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    seam_.emplace(svc_.BaseURL());
    char tmpl[] = "/tmp/vantler_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    cfg_.Env = "prod";
    cfg_.User = "alice";
    cfg_.Key = "k3y";
    cfg_.TargetDirectory = dir_.string();
    vm_.emplace(cfg_, &log_, nullptr);
    version_path_ =
        global::Lookup(global::TovaldBaseURL(), "prod").substr(svc_.BaseURL().size()) + "/v1.0/asset-version/vantler";
    const std::string key(platform::PlatformKey());
    global::VantlerBinaryDownloadLink()["prod"][key] = svc_.BaseURL() + "/m1/vantler";
    global::VantlerSecondaryDownloadLink()["prod"][key] = svc_.BaseURL() + "/m2/vantler";
    global::VantlerTertiaryDownloadLink()["prod"][key] = svc_.BaseURL() + "/m3/vantler";
    // The location the cases expect the manager to install the tool at: the target directory's
    // .cindral/vantler.
    tool_ = dir_ / ".cindral" / "vantler";
  }
  // The seam is dropped before cleanup, and remove_all takes an error_code so that a failed
  // removal does not throw during teardown.
  void TearDown() override {
    seam_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The version is pasted into printf's format, so a \\n in the C++ literal reaches printf as \n
  // and becomes a newline.
  static std::string Script(const std::string& version) { return "#!/bin/sh\nprintf '" + version + "'\n"; }
  void InstallTool(const std::string& body) {
    fs::create_directories(tool_.parent_path());
    std::ofstream(tool_) << body;
    // Mode 0755 makes the script executable, so the manager can run it to read its version.
    fs::permissions(tool_, fs::perms(0755));
  }
  std::string ToolText() const {
    std::ifstream in(tool_);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Every logged request path in arrival order, repeats included.
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& r : svc_.Requests()) out.push_back(r.path);
    return out;
  }

  fakeservice::FakeService svc_;
  std::optional<fakeservice::ScopedServiceSeam> seam_;
  fakeservice::CaptureLogger log_;
  config::Config cfg_;
  fs::path dir_;
  fs::path tool_;
  std::string version_path_;
  std::optional<VantlerManager> vm_;
};

// The tool prints "\n1.4.0\n" and upstream max is " 1.4.0 ", yet only the version lookup is made,
// so whitespace at either end is ignored on both sides. The lookup carries Basic auth built from
// cfg User and Key.
TEST_F(VantlerTest, CurrentToolOnlyAsksForTheVersion) {
  InstallTool(Script("\\n1.4.0\\n"));
  svc_.Set("GET", version_path_, Reply(200, R"({"min":"1.0.0","max":" 1.4.0 "})"));
  EXPECT_FALSE(vm_->UpdateVantler(core::Background()));
  EXPECT_EQ(Paths(), std::vector<std::string>{version_path_});
  EXPECT_EQ(svc_.Requests()[0].BasicAuth(), std::make_pair(std::string("alice"), std::string("k3y")));
  EXPECT_TRUE(log_.Has(lumber::Level::kDebug, "upstream version: 1.4.0 "));
}

// The rows expect a download when the output differs from max, including empty output and a
// trailing carriage return. Mirrors are tried in order m1, m2, m3, moving on after 404 or 403
// replies and after a file that exits 3. If every mirror fails, the result is ERR:HTTP:LINK; if
// every download is broken, it is ERR::BIN::INV and the old tool is kept.
TEST_F(VantlerTest, StaleSilentOrMissingToolIsDownloaded) {
  struct Case {
    std::string name;
    std::optional<std::string> installed;  // nothing: no tool
    std::vector<Reply> m1, m2, m3;
    std::vector<std::string> downloads;  // mirror paths asked, in order
    std::string code;                    // "" for success
  };
  const std::string fresh = Script("1.4.0\\n");
  const Case cases[] = {
      {"other version", Script("1.3.9"), {Reply(200, fresh)}, {}, {}, {"/m1/vantler"}, ""},
      {"silent tool", Script(""), {Reply(200, fresh)}, {}, {}, {"/m1/vantler"}, ""},
      {"version with a carriage return differs", Script("1.4.0\\r\\n"), {Reply(200, fresh)}, {}, {}, {"/m1/vantler"},
       ""},
      {"missing, first mirror 404", std::nullopt, {Reply(404)}, {Reply(200, fresh)}, {}, {"/m1/vantler", "/m2/vantler"},
       ""},
      {"missing, broken downloads then good", std::nullopt, {Reply(200, "#!/bin/sh\nexit 3\n")}, {Reply(403)},
       {Reply(200, fresh)}, {"/m1/vantler", "/m2/vantler", "/m3/vantler"}, ""},
      {"all mirrors unreachable", std::nullopt, {Reply(503).Forever()}, {Reply(503).Forever()},
       {Reply(503).Forever()}, {"/m1/vantler", "/m2/vantler", "/m3/vantler"}, "ERR:HTTP:LINK"},
      {"every download broken keeps the old tool", Script("1.0"), {Reply(200, "#!/bin/sh\nexit 3\n")},
       {Reply(200, "#!/bin/sh\nexit 3\n")}, {Reply(200, "#!/bin/sh\nexit 3\n")},
       {"/m1/vantler", "/m2/vantler", "/m3/vantler"}, "ERR::BIN::INV"},
  };
  for (const auto& c : cases) {
    // Routes, the request log and .cindral are reset, so each case starts only from its own
    // installed tool.
    svc_.ClearRoutes();
    svc_.ClearLog();
    std::error_code ec;
    fs::remove_all(dir_ / ".cindral", ec);
    if (c.installed) InstallTool(*c.installed);
    svc_.Set("GET", version_path_, Reply(200, R"({"min":"1.0.0","max":"1.4.0"})"));
    // A mirror with no scripted replies answers 500, so an unexpected request to it still shows up
    // in the asked list.
    svc_.Set("GET", "/m1/vantler", c.m1.empty() ? std::vector<Reply>{Reply(500)} : c.m1);
    svc_.Set("GET", "/m2/vantler", c.m2.empty() ? std::vector<Reply>{Reply(500)} : c.m2);
    svc_.Set("GET", "/m3/vantler", c.m3.empty() ? std::vector<Reply>{Reply(500)} : c.m3);
    auto err = vm_->UpdateVantler(core::Background());
    // Lookups are excluded and consecutive repeats of one path are merged, since a mirror
    // answering 503 forever may be asked more than once.
    std::vector<std::string> asked;
    for (const auto& p : Paths()) {
      if (p != version_path_ && (asked.empty() || asked.back() != p)) asked.push_back(p);
    }
    EXPECT_EQ(asked, c.downloads) << c.name;
    if (c.code.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(ToolText(), fresh) << c.name;
      // Masking with perms::all compares only the permission bits of the installed file.
      EXPECT_EQ(fs::status(tool_).permissions() & fs::perms::all, fs::perms(0755)) << c.name;
    } else {
      EXPECT_EQ(errs::CodeOf(err), c.code) << c.name << ": " << err.Text();
      // On failure, the error log must name ERR::VANTLER::DOWN and the first mirror's full URL.
      EXPECT_TRUE(log_.Has(lumber::Level::kError, "ERR::VANTLER::DOWN")) << c.name;
      EXPECT_TRUE(log_.Has(lumber::Level::kError, svc_.BaseURL() + "/m1/vantler")) << c.name;
      if (c.installed) {
        EXPECT_EQ(ToolText(), *c.installed) << c.name;
      } else {
        EXPECT_FALSE(fs::exists(tool_)) << c.name;
      }
    }
    // No temporary download is left beside the tool.
    size_t entries = 0;
    // Iterating without an error_code throws when .cindral is missing, so the manager must create
    // it even when every download fails.
    for (const auto& e : fs::directory_iterator(dir_ / ".cindral")) entries += e.path().filename() != "vantler";
    EXPECT_EQ(entries, 0u) << c.name;
  }
}

// An unparsable lookup reply gives ERR::JSON::DCD and stops before any download. Env is then
// changed on the fixture's config after the manager was built, and both the lookup and the
// download must report ERR::INV::ENV for the unknown environment.
TEST_F(VantlerTest, VersionLookupFailures) {
  InstallTool(Script("1.0"));
  svc_.Set("GET", version_path_, Reply(200, "not json"));
  auto err = vm_->UpdateVantler(core::Background());
  EXPECT_EQ(errs::CodeOf(err), "ERR::JSON::DCD");
  EXPECT_TRUE(svc_.RequestsTo("GET", "/m1/vantler").empty()) << "no download after a failed lookup";

  cfg_.Env = "nowhere";
  auto v = vm_->FetchVantlerLatestVersion(core::Background());
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(errs::CodeOf(v.error()), "ERR::INV::ENV");
  auto d = vm_->DownloadVantler(global::VantlerBinaryDownloadLink(), core::Background());
  EXPECT_EQ(d.Code, "ERR::INV::ENV");
}

// A plain http link for this platform is refused with ERR::BIN::DOWN, and the manager's BinaryLink
// is left equal to the table it was given.
TEST_F(VantlerTest, InsecureMirrorLinkIsRefused) {
  const std::string key(platform::PlatformKey());
  global::PlatformTable table{{"prod", {{key, "http://example.invalid/vantler"}}}};
  auto d = vm_->DownloadVantler(table, core::Background());
  EXPECT_EQ(d.Code, "ERR::BIN::DOWN");
  EXPECT_EQ(vm_->BinaryLink, table);
}

}  // namespace
}  // namespace cindral::vantlermanager
