/*
 * Checks how the YAML config manager finds the job file in a directory, reads its text from disk
 * or from the root entry of a zip archive, decodes the header keys, logs the deprecation notice
 * and joins paths lexically. TempDir gives each use a fresh directory, removed on destruction, and
 * its Write and Zip fill it. Tests change the Config after building the manager, so
 * findConfigFilePath and readJobText act on the settings current at each call. readJobText is
 * given either the path the search returned or an archive path directly.
 */
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "pkg/errs/errs.h"
#include "pkg/lumber/logger.h"
#include "pkg/yamlconfigmanager/manager.h"
#include "support/capture_logger.h"

namespace cindral::yamlconfigmanager {
namespace {

namespace fs = std::filesystem;

using CaptureLogger = testsupport::CaptureLogger;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "cdr-search-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps cleanup from throwing inside the destructor.
    fs::remove_all(path, ec);
  }
  // The default text is a minimal job file. Parent folders are created, so nested paths work.
  std::string Write(const std::string& rel, const std::string& text = "concurrency: 1\n") const {
    fs::create_directories((path / rel).parent_path());
    std::ofstream(path / rel) << text;
    return (path / rel).string();
  }
  // An archive holding the given entries; a name ending in "/" is a folder.
  std::string Zip(const std::string& rel, const std::vector<std::pair<std::string, std::string>>& entries) const {
    std::string file = (path / rel).string();
    int code = 0;
    // ZIP_TRUNCATE replaces any archive already at that path.
    zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    EXPECT_NE(za, nullptr);
    for (const auto& [name, text] : entries) {
      if (name.ends_with("/")) {
        zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8);
        continue;
      }
      // With freep 0, libzip does not free the buffer but reads it at zip_close. That is fine here
      // because the entry texts live until this call returns, after zip_close.
      zip_source_t* src = zip_source_buffer(za, text.data(), text.size(), 0);
      EXPECT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
    }
    EXPECT_EQ(zip_close(za), 0);
    return file;
  }
  fs::path path;
};

std::vector<std::string> ExtrasOf(const errs::error& err) {
  const errs::Err* e = errs::AsErr(err);
  // The "<no Err>" value makes a plain, uncoded error fail the comparison visibly instead of
  // matching an empty list.
  return e != nullptr ? e->Extras : std::vector<std::string>{"<no Err>"};
}

TEST(FindConfigFilePath, CandidateNamesInOrder) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::string want;  // empty: the search fails
  };
  // The search order is cindral.yaml, cindral.yml, .cindral.yaml, .cindral.yml, .brisel.yaml,
  // .brisel.yml, and the first one that exists wins. A folder counts as existing.
  const std::vector<Case> cases = {
      {{"cindral.yaml"}, {}, "cindral.yaml"},
      {{"cindral.yml"}, {}, "cindral.yml"},
      {{".cindral.yaml"}, {}, ".cindral.yaml"},
      {{".cindral.yml"}, {}, ".cindral.yml"},
      {{".brisel.yaml"}, {}, ".brisel.yaml"},
      {{".brisel.yml"}, {}, ".brisel.yml"},
      {{".cindral.yaml", "cindral.yml"}, {}, "cindral.yml"},
      {{".brisel.yml", ".brisel.yaml", ".cindral.yml"}, {}, ".cindral.yml"},
      // A folder of that name is taken: reading it fails later, naming it.
      {{".cindral.yml"}, {"cindral.yaml"}, "cindral.yaml"},
      {{}, {".brisel.yml"}, ".brisel.yml"},
      {{}, {}, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.files) dir.Write(f);
    for (const auto& d : c.folders) fs::create_directories(dir.path / d);
    config::Config cfg;
    CaptureLogger log;
    auto m = NewYamlConfigManager(cfg, &log);
    auto found = m->findConfigFilePath(dir.path.string());
    if (c.want.empty()) {
      ASSERT_FALSE(found) << *found;
      // When nothing exists, the error is the one for the last candidate: it has no code and its
      // text names .brisel.yml.
      EXPECT_EQ(errs::CodeOf(found.error()), "");  // a plain operating-system error
      EXPECT_NE(found.error().Text().find(".brisel.yml"), std::string::npos) << found.error().Text();
    } else {
      ASSERT_TRUE(found) << found.error().Text();
      EXPECT_EQ(*found, (dir.path / c.want).string());
    }
  }
}

TEST(FindConfigFilePath, ConfigFlag) {
  TempDir dir;
  dir.Write("cindral.yaml");
  std::string custom = dir.Write("elsewhere/job.yml");
  config::Config cfg;
  auto m = NewYamlConfigManager(cfg, nullptr);

  cfg.YamlConfigFile = custom;
  auto found = m->findConfigFilePath(dir.path.string());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, custom);

  // A configured path that does not exist is not replaced by the search. It fails with
  // ERR::NO::BRY and one extra naming the path.
  cfg.YamlConfigFile = (dir.path / "missing.yaml").string();
  found = m->findConfigFilePath(dir.path.string());
  ASSERT_FALSE(found);
  EXPECT_EQ(errs::CodeOf(found.error()), "ERR::NO::BRY");
  EXPECT_EQ(ExtrasOf(found.error()), std::vector<std::string>{"No file found at location " + cfg.YamlConfigFile});
}

TEST(ReadJobText, UseZipTakesOnlyTheRootEntry) {
  TempDir dir;
  // Only an entry named cindral.yaml at the archive root is read. Folders and other entries beside
  // it do not matter.
  const std::string root = dir.Zip("root.zip", {{"src/", ""}, {"src/a.txt", "x"}, {"cindral.yaml", "concurrency: 7\n"}});
  const std::string nested = dir.Zip("nested.zip", {{"sub/", ""}, {"sub/cindral.yaml", "concurrency: 7\n"}});
  const std::string notzip = dir.Write("bad.zip", "not an archive");
  const std::string other = dir.Write("other.yaml", "concurrency: 1\n");

  config::Config cfg;
  auto m = NewYamlConfigManager(cfg, nullptr);

  cfg.UseZip = root;
  // With UseZip set, the search returns the archive path itself.
  auto found = m->findConfigFilePath(dir.path.string());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, root);
  auto text = m->readJobText(*found);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, "concurrency: 7\n");

  // "config" names the path used for messages; the text still comes from the archive.
  cfg.YamlConfigFile = other;
  found = m->findConfigFilePath(dir.path.string());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, other);
  text = m->readJobText(*found);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "concurrency: 7\n");
  cfg.YamlConfigFile.clear();

  cfg.UseZip = nested;
  // An archive whose only job file sits under sub/ fails with ERR::NO::BRY and no extras.
  text = m->readJobText(nested);
  ASSERT_FALSE(text);
  EXPECT_EQ(errs::CodeOf(text.error()), "ERR::NO::BRY");
  EXPECT_TRUE(ExtrasOf(text.error()).empty());

  cfg.UseZip = notzip;
  // A file that is not an archive fails at opening, with its own code.
  text = m->readJobText(notzip);
  ASSERT_FALSE(text);
  EXPECT_EQ(errs::CodeOf(text.error()), "ERR::ZIP::OPN");

  cfg.UseZip = (dir.path / "gone.zip").string();
  found = m->findConfigFilePath(dir.path.string());
  ASSERT_FALSE(found);
  EXPECT_EQ(errs::CodeOf(found.error()), "ERR::NO::BRY");
  EXPECT_EQ(ExtrasOf(found.error()), std::vector<std::string>{"No zip file found at location " + cfg.UseZip});
}

TEST(ReadJobText, FileFailures) {
  TempDir dir;
  // A folder at the job file's path makes the read fail. The returned code is ERR::READ::BR_YAML,
  // while the logged line carries ERR::IO::READ.
  fs::create_directories(dir.path / "cindral.yaml");
  config::Config cfg;
  CaptureLogger log;
  auto m = NewYamlConfigManager(cfg, &log);
  auto text = m->readJobText((dir.path / "cindral.yaml").string());
  ASSERT_FALSE(text);
  EXPECT_EQ(errs::CodeOf(text.error()), "ERR::READ::BR_YAML");
  ASSERT_FALSE(log.lines.empty());
  EXPECT_NE(log.lines.back().second.find("ERR::IO::READ"), std::string::npos);
  EXPECT_NE(log.lines.back().second.find("Unable to read cindral yaml config."), std::string::npos);
}

TEST(DecodeHeader, KeysAndFailures) {
  config::Config cfg;
  auto m = NewYamlConfigManager(cfg, nullptr);
  // The header takes version, vars, strict and base.yamls. Other keys, such as concurrency, do not
  // make it fail.
  auto h = m->decodeHeader("version: \"0.2\"\nvars:\n  A: [1, 2]\n  B: x\nstrict: true\nbase:\n  yamls: [b.yaml]\nconcurrency: 3\n",
                           "p.yaml");
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_TRUE(h->Strict);
  EXPECT_EQ(h->Base.Yamls, std::vector<std::string>{"b.yaml"});
  EXPECT_EQ(h->Vars.size(), 2u);

  EXPECT_TRUE(m->decodeHeader("", "p.yaml"));
  // A list for vars, broken YAML and a non-boolean strict all give ERR::PAR::BR_YAML with a
  // message naming the file.
  for (const char* bad : {"vars: [a, b]\n", "key: [unclosed\n", "strict: maybe\n"}) {
    auto r = m->decodeHeader(bad, "p.yaml");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(errs::CodeOf(r.error()), "ERR::PAR::BR_YAML") << bad;
    EXPECT_NE(r.error().Text().find("Unable to parse p.yaml  error: "), std::string::npos) << r.error().Text();
  }
}

TEST(DeprecationNotice, LoggedAtInfo) {
  config::Config cfg;
  CaptureLogger log;
  auto m = NewYamlConfigManager(cfg, &log);
  m->printDeprecationNotice();
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(log.lines[0].second.starts_with("Important: We're deprecating the 0.0 version of Cindral YAML"));
  EXPECT_NE(log.lines[0].second.find("if you\xE2\x80\x99re using"), std::string::npos);
}

TEST(Paths, LexicalJoin) {
  // ".." and "." are resolved on the text alone. An absolute second part goes under the first
  // instead of replacing it, and "." as the base drops out.
  EXPECT_EQ(JoinPath("/a/b", "../c.yaml"), "/a/c.yaml");
  EXPECT_EQ(JoinPath("/a/b", "./c.yaml"), "/a/b/c.yaml");
  EXPECT_EQ(JoinPath("/a", "/etc/x.yaml"), "/a/etc/x.yaml");
  EXPECT_EQ(JoinPath("", "cindral.yaml"), "cindral.yaml");
  EXPECT_EQ(JoinPath(".", "../x"), "../x");
  EXPECT_EQ(DirPath("job.yaml"), ".");
  EXPECT_EQ(DirPath("/a/b/job.yaml"), "/a/b");
  // ".." above the root is dropped, doubled slashes collapse, and the trailing slash goes.
  EXPECT_EQ(CleanPath("/../a//b/"), "/a/b");
}

}  // namespace
}  // namespace cindral::yamlconfigmanager
