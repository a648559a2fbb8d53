/*
 * Tests the secrets manager: finding secret references in job text, parsing dotenv files, checking
 * referenced names against the secret-list service, writing and removing the encrypted secrets
 * file, and sending file entries to the create endpoint. The name check asks the by-name list,
 * then the by-user list, and then the job secrets file. The fixture routes the service's base URL
 * to a fake HTTP service through a seam and keeps one SecretsManager built over cfg_. Tests edit
 * cfg_ before their calls and the manager sees the edits. Open decrypts the written file with
 * OpenSSL, apart from the manager, so the layout and key derivation are checked from outside.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "../../fakeservice/client_seam.h"
#include "../../fakeservice/fakeservice.h"
#include "config/config.h"
#include "pkg/aesencryption/aesencryption.h"
#include "pkg/core/models/job_record.h"
#include "pkg/errs/errs.h"
#include "pkg/featureflags/featureflags.h"
#include "pkg/global/global.h"
#include "pkg/secretsmanager/dotenv.h"
#include "pkg/secretsmanager/secretsmanager.h"

namespace cindral::secretsmanager {
namespace {

namespace fs = std::filesystem;
using fakeservice::Reply;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Spit(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Opens nonce | ciphertext | tag with key, independently of the code under test.
bool Open(const std::string& key, const std::string& sealed, std::string& plain) {
  // The 12-byte nonce and the 16-byte tag take 28 bytes, so anything shorter cannot be opened.
  if (sealed.size() < 28) return false;
  // The ciphertext lies between nonce and tag, so a 128-byte file holds n = 100 bytes of text.
  size_t n = sealed.size() - 28;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  auto u = [](const std::string& s, size_t off = 0) { return reinterpret_cast<const unsigned char*>(s.data()) + off; };
  plain.assign(n, '\0');
  int len = 0, tail = 0;
  std::string tag = sealed.substr(12 + n);
  // Every OpenSSL step must return 1, and && stops at the first failure. An empty ciphertext skips
  // the update step. The final step fails when the tag does not match, as it does with a wrong
  // key.
  return EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(sealed)) == 1 &&
         (n == 0 || EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, u(sealed, 12),
                                      static_cast<int>(n)) == 1) &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) == 1;
}

TEST(SecretReferenceTest, PatternIsReadLiterally) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
  };
  // A reference is "${{", at least one character before "secrets.", the name, optional blanks and
  // "}}". Any character may stand before "secrets", not only a blank. A name used twice is
  // reported once, and order is not compared.
  const Case cases[] = {
      {"echo ${{ secrets.DB_PASS }} done", {"DB_PASS"}},
      {"${{secrets.NOBLANK}}", {}},  // the one character before "secrets" is required
      {"${{  secrets.TWO_BLANKS}}", {"TWO_BLANKS"}},
      {"${{xsecrets.LETTER}}", {"LETTER"}},
      {"${{ secrets.TRAIL    }}", {"TRAIL"}},
      {"a ${{ secrets.A }} b ${{ secrets.B }} c ${{ secrets.A }}", {"A", "B"}},
      {"${ secrets.SINGLE }", {}},
      {"${{ vars.X }}", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Sorted(FindSecretReferences(c.text)), Sorted(c.names)) << c.text;
}

TEST(DotEnvTest, FixtureEntries) {
  auto entries = ReadDotEnvFile(std::string(CINDRAL_FIXTURES) + "/secrets/job_secrets.env");
  ASSERT_TRUE(entries.has_value()) << entries.error().Text();
  // The entries show a value holding a real newline, a backslash-n kept as two characters, an
  // empty value, inner blanks and a '#' inside a value that does not start a comment.
  const std::map<std::string, std::string> want = {
      {"DB_PASS", "s3cr3t"},    {"API_TOKEN", "line1\nline2"}, {"SINGLE", "keep \\n as is"},
      {"EMPTY", ""},            {"SPACED", "value with blanks"}, {"URL", "http://host/#frag"},
  };
  EXPECT_EQ(*entries, want);
}

TEST(DotEnvTest, MalformedTextIsRefused) {
  // Refused are a name without '=', an unclosed quote, an empty name, a blank inside a name and
  // text after a closing quote.
  for (const char* text : {"JUSTANAME\n", "A=\"open\n", "=value\n", "BAD NAME=1\n", "Q=\"x\" trailing\n"}) {
    EXPECT_FALSE(ParseDotEnv(text).has_value()) << text;
  }
  EXPECT_FALSE(ReadDotEnvFile("/nonexistent/secrets.env").has_value());
}

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    seam_.emplace(svc_.BaseURL());
    char tmpl[] = "/tmp/secrets_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    cfg_.Env = "prod";
    cfg_.User = "alice";
    cfg_.Key = "k3y";
    cfg_.TargetDirectory = dir_.string();
    // The prod logistics base URL, with the fake's base URL cut from its front, is the path prefix
    // the routes below use.
    base_ = global::Lookup(global::LogisticsBaseURL(), "prod").substr(svc_.BaseURL().size());
    rec_.Project.ID = "proj-1";
  }
  void TearDown() override {
    seam_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string ByName() const { return base_ + "/v1.0/all-secrets/list"; }
  std::string ByUser() const { return base_ + "/v1.0/secrets/list/alice"; }
  // Paths of every secret-list request, in order.
  std::vector<std::string> Sequence() const {
    std::vector<std::string> out;
    for (const auto& r : svc_.Requests()) out.push_back(r.path);
    return out;
  }

  fakeservice::FakeService svc_;
  std::optional<fakeservice::ScopedServiceSeam> seam_;
  fakeservice::CaptureLogger log_;
  config::Config cfg_;
  fs::path dir_;
  std::string base_;
  models::BriselYamlConfig rec_;
  // Declared after cfg_, so cfg_ already exists when the manager is built. Later edits to cfg_,
  // such as the user name, show up in its requests.
  SecretsManager sm_{cfg_};
};

TEST_F(SecretsTest, ByNameRequestCarriesSortedQueryAndCredentials) {
  svc_.Set("GET", ByName(), Reply(200, R"({"status":"ok","data":["DB_PASS","API"]})"));
  rec_.TestRunnerCommand = "run ${{ secrets.DB_PASS }} ${{ secrets.API }}";
  EXPECT_FALSE(sm_.ValidateSecretsKey(rec_, ""));
  auto seen = svc_.Requests();
  ASSERT_EQ(seen.size(), 1u) << "a non-empty first answer ends the lookup";
  EXPECT_EQ(seen[0].path, ByName());
  // Query keys go in alphabetical order: projectId first, then each secretKey, then username last.
  EXPECT_EQ(seen[0].query.substr(0, 18), "projectId=proj-1&s");
  EXPECT_NE(seen[0].query.find("secretKey=DB_PASS"), std::string::npos);
  EXPECT_NE(seen[0].query.find("secretKey=API"), std::string::npos);
  EXPECT_TRUE(seen[0].query.ends_with("&username=alice")) << seen[0].query;
  EXPECT_EQ(seen[0].BasicAuth(), std::make_pair(std::string("alice"), std::string("k3y")));
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
}

TEST_F(SecretsTest, FallBacksAndOutcomes) {
  struct Case {
    std::string name;
    std::vector<Reply> by_name;
    std::vector<Reply> by_user;
    std::string secrets_file;  // content; "" for no file
    std::vector<std::string> sequence;  // "N" by name, "U" by user
    std::string error;                   // "" for success, else a part of the text
  };
  const std::string missing = "Invalid yaml content: Secret Key DB_PASS not found in vault";
  // Replies on a route are served in list order, and Forever repeats the last one; the "404 then
  // by user" case depends on this. A 404 from the by-user list leads to one more by-user request.
  // Any other reply, including a refusal with a JSON body, is read as a list, and a body that does
  // not decode fails with ERR::JSON::UN_MAR even when the file holds the name.
  const Case cases[] = {
      {"known by name", {Reply(200, R"({"data":["DB_PASS"]})")}, {}, "", {"N"}, ""},
      {"empty by name, known by user", {Reply(200, R"({"data":[]})")}, {Reply(200, R"({"Data":["DB_PASS"]})")}, "",
       {"N", "U"}, ""},
      {"only in the job secrets file", {Reply(200, R"({"data":null})")}, {Reply(200, R"({"status":"x"})")},
       "DB_PASS=1\n", {"N", "U"}, ""},
      {"missing everywhere", {Reply(200, "{}")}, {Reply(200, R"({"data":["OTHER"]})")}, "OTHER=1\n", {"N", "U"},
       missing},
      {"404 three times", {Reply(404)}, {Reply(404).Forever()}, "", {"N", "U", "U"},
       "secrets not found, status code: 404"},
      {"404 then by user", {Reply(404)}, {Reply(404), Reply(200, R"({"data":["DB_PASS"]})")}, "", {"N", "U", "U"}, ""},
      // A refusal with a JSON body is an empty list: the missing secret is named,
      // with the refusal.
      {"401 gives no names", {Reply(401, R"({"error":"bad key"})")}, {Reply(401, R"({"error":"bad key"})")}, "",
       {"N", "U"}, missing + " (the service refused the secret list with status 401)"},
      {"403 with the name in the file", {Reply(200, R"({"data":[]})")}, {Reply(403, "{}")}, "DB_PASS=1\n",
       {"N", "U"}, ""},
      {"refusal without JSON", {Reply(403, "denied")}, {Reply(403, "denied")}, "DB_PASS=1\n", {"N", "U"},
       "ERR::JSON::UN_MAR"},
      {"undecodable reply", {Reply(200, "[1]")}, {Reply(200, R"({"data":"x"})")}, "", {"N", "U"},
       "ERR::JSON::UN_MAR"},
  };
  rec_.TestRunnerCommand = "run ${{ secrets.DB_PASS }}";
  for (const auto& c : cases) {
    // Routes and the request log are cleared per case, so each sequence starts empty.
    svc_.ClearRoutes();
    svc_.ClearLog();
    svc_.Set("GET", ByName(), c.by_name);
    if (!c.by_user.empty()) svc_.Set("GET", ByUser(), c.by_user);
    std::string file;
    if (!c.secrets_file.empty()) {
      file = (dir_ / "job.env").string();
      Spit(file, c.secrets_file);
    }
    // An empty path means there is no job secrets file to consult.
    auto err = sm_.ValidateSecretsKey(rec_, file);
    std::vector<std::string> want;
    for (const auto& s : c.sequence) want.push_back(s == "N" ? ByName() : ByUser());
    EXPECT_EQ(Sequence(), want) << c.name;
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << c.name << ": " << err.Text();
    }
    // The file is removed so it cannot leak into the next case.
    fs::remove(dir_ / "job.env");
  }
}

TEST_F(SecretsTest, NoReferenceStillAsksAndAMissingSecretsFileFails) {
  svc_.Set("GET", ByName(), Reply(200, R"({"data":[]})"));
  svc_.Set("GET", ByUser(), Reply(200, R"({"data":[]})"));
  // Even with no references, both lists are asked for. A secrets file path that does not exist
  // makes the check fail.
  EXPECT_FALSE(sm_.ValidateSecretsKey(rec_, ""));
  EXPECT_EQ(Sequence(), (std::vector<std::string>{ByName(), ByUser()}));
  EXPECT_TRUE(sm_.ValidateSecretsKey(rec_, (dir_ / "nope.env").string()));
}

TEST_F(SecretsTest, UserNameIsOnePathSegment) {
  cfg_.User = "bob?x=1/y z";
  svc_.Set("GET", ByName(), Reply(200, R"({"data":[]})"));
  // The "*" route matches any last segment, so the test can see how the name was sent.
  svc_.Set("GET", base_ + "/v1.0/secrets/list/*", Reply(200, R"({"data":[]})"));
  EXPECT_FALSE(sm_.ValidateSecretsKey(rec_, ""));
  auto seen = svc_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // The '?', '/' and blank arrive escaped inside one segment, so the query stays empty and the
  // path decodes back to the whole name.
  EXPECT_EQ(seen[1].path, base_ + "/v1.0/secrets/list/bob?x=1/y z");
  EXPECT_EQ(seen[1].query, "");
}

TEST_F(SecretsTest, ServiceDownIsAHostError) {
  seam_.reset();
  svc_.Stop();
  // An address where no server answers. The call returns a host error naming LOGISTICS_HOST, and
  // Status stays 0 because no response arrived.
  fakeservice::ScopedServiceSeam quick("http://127.0.0.1:1");
  auto r = sm_.GetAllSecretsFromTovald("p", true, {});
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(errs::CodeOf(r.Err), "ERR:HTTP:HOST");
  EXPECT_NE(r.Err.Text().find("LOGISTICS_HOST"), std::string::npos);
  EXPECT_EQ(r.Status, 0);
}

TEST_F(SecretsTest, EncryptedFileLayoutAndRemovalKeepsProjectFiles) {
  std::string plain(100, 'x');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>('A' + i % 26);
  Spit(dir_ / "job.env", plain);
  const fs::path folder = dir_ / ".secrets";
  const fs::path file = folder / "job_secrets.txt";

  // 100 bytes of text give 12 + 100 + 16 = 128 bytes. The file is written 0644 and its folder
  // 0755.
  ASSERT_FALSE(sm_.PrepareEncryptedSecretsFile("job-1", (dir_ / "job.env").string(), "alice", "k3y", "42", &log_));
  std::string first = Slurp(file);
  EXPECT_EQ(first.size(), 128u);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_TRUE(log_.Has(lumber::Level::kInfo, "Encrypted secrets file created at " + file.string()));

  ASSERT_FALSE(sm_.PrepareEncryptedSecretsFile("job-1", (dir_ / "job.env").string(), "alice", "k3y", "42", &log_));
  std::string second = Slurp(file);
  EXPECT_EQ(second.size(), 128u);
  // The same inputs give different bytes on each call, so a fresh nonce is drawn every time.
  EXPECT_NE(first, second);

  // The run made the folder and nothing else is in it: both go.
  sm_.RemoveSecretsFile(&log_);
  EXPECT_FALSE(fs::exists(folder));
  sm_.RemoveSecretsFile(&log_);  // nothing left: no failure

  // A project folder of the same name keeps its own files and itself.
  fs::create_directories(folder);
  Spit(folder / "mine.txt", "keep me");
  // A new manager finds the folder already there, so on removal it deletes only its own file.
  SecretsManager other(cfg_);
  ASSERT_FALSE(other.PrepareEncryptedSecretsFile("job-2", (dir_ / "job.env").string(), "alice", "k3y", "42", &log_));
  EXPECT_TRUE(fs::exists(file));
  other.RemoveSecretsFile(&log_);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(Slurp(folder / "mine.txt"), "keep me");
  // A folder this run did not make stays even when it ends up empty.
  fs::remove(folder / "mine.txt");
  SecretsManager third(cfg_);
  ASSERT_FALSE(third.PrepareEncryptedSecretsFile("job-3", (dir_ / "job.env").string(), "alice", "k3y", "42", &log_));
  third.RemoveSecretsFile(&log_);
  EXPECT_TRUE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(SecretsTest, EncryptedFileOpensWithTheDerivedKey) {
  std::string plain(100, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 13);
  Spit(dir_ / "job.env", plain);
  ASSERT_FALSE(sm_.PrepareEncryptedSecretsFile("job-9", (dir_ / "job.env").string(), "alice", "k3y", "42", &log_));
  std::string sealed = Slurp(dir_ / ".secrets" / "job_secrets.txt");
  ASSERT_EQ(sealed.size(), 128u);
  std::string opened;
  // The key is derived from the job id, user, key and the last value, in that order. Changing only
  // "42" to "43" makes the tag check fail.
  ASSERT_TRUE(Open(aesencryption::DeriveKey({"job-9", "alice", "k3y", "42"}), sealed, opened));
  EXPECT_EQ(opened, plain) << "the file's bytes exactly as read";
  EXPECT_FALSE(Open(aesencryption::DeriveKey({"job-9", "alice", "k3y", "43"}), sealed, opened));

  // A missing input file makes the call return an error and log the read failure.
  EXPECT_TRUE(sm_.PrepareEncryptedSecretsFile("job-9", (dir_ / "missing.env").string(), "a", "k", "o", &log_));
  EXPECT_TRUE(log_.Has(lumber::Level::kError, "Error while reading file"));
}

TEST_F(SecretsTest, PlantedLinkIsNotWrittenThrough) {
  Spit(dir_ / "job.env", "A=1\n");
  Spit(dir_ / "victim.txt", "untouched");
  fs::create_directories(dir_ / ".secrets");
  fs::create_symlink(dir_ / "victim.txt", dir_ / ".secrets" / "job_secrets.txt");
  // A symlink is planted at the output path. Writing must fail, and the link's target keeps its
  // content.
  EXPECT_TRUE(sm_.PrepareEncryptedSecretsFile("j", (dir_ / "job.env").string(), "a", "k", "o", &log_));
  EXPECT_TRUE(log_.Has(lumber::Level::kError, "Error while writing file"));
  EXPECT_EQ(Slurp(dir_ / "victim.txt"), "untouched");
}

TEST_F(SecretsTest, HandOverToLogistics) {
  const std::string create = base_ + "/v1.0/secrets/create";
  cfg_.Env = "prod";
  // The first PUT gets 200 and any later one 500, so an extra request would show up as a failure.
  svc_.Set("PUT", create, {Reply(200), Reply(500).Forever()});
  Spit(dir_ / "job.env", "ZED=last\nALPHA=\"a b\"\n");
  ASSERT_FALSE(sm_.SetSecretsFromFile("J1", (dir_ / "job.env").string(), "prod", "alice", "k3y", "42", &log_));
  auto seen = svc_.RequestsTo("PUT", create);
  ASSERT_EQ(seen.size(), 1u);
  // secretValue is the entries as JSON, sorted by name (ALPHA before ZED, though written after)
  // and with the quotes removed. secretKey is "CX_JOBID_" plus the job id, and no Content-Type
  // header is sent.
  EXPECT_EQ(seen[0].body,
            R"({"orgId":"42","secretKey":"CX_JOBID_J1","secretValue":"{\"ALPHA\":\"a b\",\"ZED\":\"last\"}",)"
            R"("username":"alice","type":"user-project","entityId":"J1"})");
  EXPECT_EQ(seen[0].BasicAuth(), std::make_pair(std::string("alice"), std::string("k3y")));
  EXPECT_EQ(seen[0].Header("Content-Type"), "");

  // A 400 reply gives the fixed text, and its status and body are logged.
  svc_.Set("PUT", create, Reply(400, "nope"));
  auto err = sm_.SetSecretsFromFile("J1", (dir_ / "job.env").string(), "prod", "alice", "k3y", "42", &log_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "not able to set secrets");
  EXPECT_TRUE(log_.Has(lumber::Level::kError, "response status is 400, body: nope"));
  EXPECT_TRUE(log_.Has(lumber::Level::kError, "Error while setting secrets not able to set secrets"));

  // No entries: no request.
  svc_.ClearLog();
  Spit(dir_ / "empty.env", "# nothing\n");
  // A file with only a comment has no entries, so no request is sent and the call succeeds.
  EXPECT_FALSE(sm_.SetSecretsFromFile("J1", (dir_ / "empty.env").string(), "prod", "alice", "k3y", "42", &log_));
  EXPECT_TRUE(svc_.Requests().empty());

  // With the feature on the file travels in the archive instead.
  featureflags::EnabledFeatures()["job-secret-file"] = true;
  EXPECT_FALSE(sm_.SetSecretsFromFile("J1", (dir_ / "job.env").string(), "prod", "alice", "k3y", "42", &log_));
  // The flag is cleared right after the call; the EXPECT before it never aborts the test, so later
  // tests always see the flag off.
  featureflags::EnabledFeatures().erase("job-secret-file");
  EXPECT_TRUE(svc_.Requests().empty());
}

}  // namespace
}  // namespace cindral::secretsmanager
