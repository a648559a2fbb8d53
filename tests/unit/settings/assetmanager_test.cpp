/*
 * Checks the asset manager's version handling from several sides: IsVersionValid against a min and
 * max range on and off premises, the semantic version parser and its ordering, GetAssetVersion
 * against a fake service, and the decoding and encoding of version records. The fetch tests run
 * against a FakeService started per test, with a ScopedServiceSeam made from its base URL and a
 * reply set for each request path. Decoding errors are compared word for word with the JSON
 * library's own messages. One test decodes a large reply in a child process under stepped
 * address-space limits.
 */
#include "pkg/assetmanager/assetmanager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "fakeservice/client_seam.h"
#include "fakeservice/fakeservice.h"
#include "pkg/assetmanager/semver.h"
#include "pkg/errs/errs.h"
#include "pkg/global/global.h"
#include "support/address_space.h"
#include "support/library_json.h"

namespace cindral::assetmanager {
namespace {

using fakeservice::Reply;

// Off premises a current version passes when it is at least the maximum; on premises it must lie
// between minimum and maximum. Tracing "0.2.301": it is below 0.2.329, so it is false off
// premises, but it lies within 0.2.300..0.2.329, so it is true on premises. A pre-release such as
// "0.2.329-beta.1" ranks below 0.2.329, while build metadata and a leading "v" do not change the
// outcome.
TEST(IsVersionValidTest, Cases) {
  fakeservice::CaptureLogger log;
  config::Config cfg;
  AssetManager am(&cfg, &log);
  const core::Version range{"cli", "0.2.300", "0.2.329"};
  struct Case {
    std::string current;
    bool on_prem;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"0.2.329", false, true},  {"0.2.329", true, true},  {"0.2.330", false, true}, {"0.2.330", true, false},
      {"0.2.301", false, false}, {"0.2.301", true, true},  {"0.2.300", true, true},  {"0.2.299", true, false},
      {"0.2.329-beta.1", false, false}, {"0.2.329-beta.1", true, true}, {"v0.2.329", false, true},
      {"0.3", false, true},      {"1", false, true},       {"0.2.329+build.7", false, true},
  };
  for (const auto& c : cases) {
    auto r = am.IsVersionValid(range, c.current, c.on_prem);
    ASSERT_TRUE(r.has_value()) << c.current;
    EXPECT_EQ(*r, c.valid) << c.current << (c.on_prem ? " on premises" : "");
  }
  // A bad minimum only matters on premises.
  EXPECT_TRUE(am.IsVersionValid({"cli", "junk", "0.2.329"}, "0.2.329", false).has_value());
  struct Bad {
    core::Version v;
    std::string current;
    bool on_prem;
    std::string logged;
  };
  // Each parse failure yields no value rather than false, and logs at debug level which of the
  // three versions failed.
  const std::vector<Bad> bad = {
      {range, "latest", false, "failed to validate current version Invalid Semantic Version"},
      {range, "", false, "failed to validate current version"},
      {{"cli", "0.2.300", "x.y"}, "0.2.329", false, "failed to validate max version"},
      {{"cli", "junk", "0.2.329"}, "0.2.329", true, "failed to validate min version"},
  };
  for (const auto& b : bad) {
    auto r = am.IsVersionValid(b.v, b.current, b.on_prem);
    EXPECT_FALSE(r.has_value()) << b.current;
    EXPECT_TRUE(log.Has(lumber::Level::kDebug, b.logged)) << b.logged;
  }
}

// Neighbours in the list must compare strictly in order both ways. Numeric pre-release identifiers
// compare as numbers (beta.2 before beta.11), numeric before alphanumeric (alpha.1 before
// alpha.beta), any pre-release before its release, and a missing minor or patch part counts as
// zero.
TEST(SemVerTest, PrecedenceAndForms) {
  const std::vector<std::string> ordered = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                            "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1",
                                            "2"};
  for (size_t i = 0; i + 1 < ordered.size(); ++i) {
    auto a = ParseSemVer(ordered[i]);
    auto b = ParseSemVer(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_LT(Compare(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(Compare(*b, *a), 0);
  }
  EXPECT_EQ(Compare(*ParseSemVer("1.0.0+a"), *ParseSemVer("v1.0.0+b")), 0);
  EXPECT_EQ(Compare(*ParseSemVer("1"), *ParseSemVer("1.0.0")), 0);
  // Rejected forms are empty text, a bare "v", four parts, an empty part, letters, an empty
  // pre-release or build, a numeric pre-release with a leading zero, spaces anywhere, and a part
  // too large for 64 bits.
  for (const char* s : {"", "v", "1.2.3.4", "1..2", "a.b.c", "1.0.0-", "1.0.0-01", "1.0.0+", " 1.0.0",
                               "1.0.0-be ta", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(ParseSemVer(s).has_value()) << '"' << s << '"';
  }
}

// Each test gets a fresh fake service and config. GetAssetVersion reads the environment and
// credentials set in SetUp through cfg_.
class AssetVersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    seam_.emplace(svc_.BaseURL());
    cfg_.Env = "prod";
    cfg_.User = "alice";
    cfg_.Key = "k3y";
  }
  void TearDown() override { seam_.reset(); }
  fakeservice::FakeService svc_;
  std::optional<fakeservice::ScopedServiceSeam> seam_;
  fakeservice::CaptureLogger log_;
  config::Config cfg_;
  // Declared after cfg_ and log_, whose addresses it holds, so both are built before it and
  // destroyed after it.
  AssetManager am_{&cfg_, &log_};
};

// The reply body is decoded before the status is looked at. An HTML body gives a decode error even
// with 401 or 501, while a JSON body lets the status pick the error. Only the 500 reply that never
// changes is sent five times before the host error; every other case takes one request.
TEST_F(AssetVersionTest, ReplyIsReadBeforeTheStatus) {
  // The request path is the prod table entry with the fake service's base URL cut from its front,
  // so that entry must start with that URL for the cut to be right.
  const std::string path =
      global::Lookup(global::TovaldBaseURL(), "prod").substr(svc_.BaseURL().size()) + "/v1.0/asset-version/cli";
  struct Case {
    Reply reply;
    std::string code;  // "" for success
    std::string text;
    size_t attempts;
  };
  // Min and max come back trimmed. A null body or a blank maximum is reported as no maximum
  // version, and a non-string maximum as a decode error whose text the case does not check.
  const std::vector<Case> cases = {
      {Reply(200, R"({"name":"cli","min":" 0.2.300 ","max":"0.2.329\n"})"), "", "", 1},
      {Reply(501, "<html>oops</html>").Type("text/html"), "ERR::JSON::DCD", "Unable to Decode encoded JSON value. ", 1},
      {Reply(401, "<html/>"), "ERR::JSON::DCD", "Unable to Decode encoded JSON value. ", 1},
      {Reply(401, "{}"), "ERR::HTTP::RESP", "non-20x status code 401    Invalid user/key credentials", 1},
      {Reply(501, R"({"message":"x"})"), "ERR::HTTP::RESP", "non-20x status code 501    Failed to get cli version", 1},
      {Reply(404, "{}"), "ERR::HTTP::RESP", "Failed to get cli version", 1},
      {Reply(500, "<html>down</html>").Forever(), "ERR:HTTP:HOST",
       "Facing problem in connecting with TOVALD_HOST :: " + global::Lookup(global::TovaldBaseURL(), "prod") + " - prod ", 5},
      {Reply(200, "null"), "ERR::VER::NTFND", "no maximum version for cli", 1},
      {Reply(200, R"({"min":"0.1.0","max":" "})"), "ERR::VER::NTFND", "no maximum version for cli", 1},
      {Reply(200, R"({"max":7})"), "ERR::JSON::DCD", "", 1},
  };
  for (const auto& c : cases) {
    svc_.Set("GET", path, c.reply);
    svc_.ClearLog();
    auto v = am_.GetAssetVersion(core::Background(), "cli");
    SCOPED_TRACE(c.text);
    EXPECT_EQ(svc_.RequestsTo("GET", path).size(), c.attempts);
    if (c.code.empty()) {
      ASSERT_TRUE(v.has_value()) << v.error().Text();
      EXPECT_EQ(v->Name, "cli");
      EXPECT_EQ(v->Min, "0.2.300");
      EXPECT_EQ(v->Max, "0.2.329");
      continue;
    }
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(errs::CodeOf(v.error()), c.code) << v.error().Text();
    EXPECT_NE(v.error().Text().find(c.text), std::string::npos) << v.error().Text();
  }
  // ClearLog runs in every round, so these are the requests of the last case; the first of them
  // must carry the configured user and key as basic auth.
  auto seen = svc_.Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].BasicAuth(), std::make_pair(std::string("alice"), std::string("k3y")));
}

// Two faults fail inside GetAssetVersion with their own codes: an environment missing from the URL
// table, and a prod entry that does not parse as a URL. The empty request log shows neither sent a
// request.
TEST_F(AssetVersionTest, TableProblemsFailBeforeAnyRequest) {
  cfg_.Env = "qa";
  auto v = am_.GetAssetVersion(core::Background(), "cli");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(errs::CodeOf(v.error()), "ERR::INV::ENV");

  cfg_.Env = "prod";
  global::TovaldBaseURL()["prod"] = "not a url";
  v = am_.GetAssetVersion(core::Background(), "cli");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(errs::CodeOf(v.error()), "ERR::URL::PAR");
  EXPECT_TRUE(svc_.Requests().empty());
}

// Decoding trims min and max but keeps the name as sent; encoding leaves out an empty name.
TEST(VersionRecordTest, DecodeAndEncode) {
  auto v = core::DecodeVersion(R"({"name":" cli ","min":"\t1.0","max":" 2.0 "})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Name, " cli ") << "the name is kept as sent";
  EXPECT_EQ(v->Min, "1.0");
  EXPECT_EQ(v->Max, "2.0");
  EXPECT_EQ(core::EncodeVersion({"", "1", "2"}), R"({"min":"1","max":"2"})");
  EXPECT_EQ(core::EncodeVersion({"cli", "1", "2"}), R"({"name":"cli","min":"1","max":"2"})");
  EXPECT_FALSE(core::DecodeVersion("[]").has_value());
  EXPECT_FALSE(core::DecodeVersion("").has_value());
}

// A null body, an empty object, null fields and unknown fields all decode to an empty record. For
// repeated keys only the last value counts, so an earlier non-string max is overridden but a later
// one fails with the library's type error. Any top-level value other than an object or null fails
// with a message naming its JSON type.
TEST(VersionRecordTest, DecodingKeepsItsResultsAndErrors) {
  const std::string kType = "[json.exception.type_error.302] type must be string, but is ";
  struct Case {
    std::string text;
    core::Version want;
    std::string error;  // "" when it decodes
  };
  const Case cases[] = {
      {"null", {}, ""},
      {" {} ", {}, ""},
      {R"({"name":null,"min":null,"max":null,"other":[1,{"x":[]}]})", {}, ""},
      {R"({"min":" 1 \n","max":"\u00e9 2"})", {"", "1", "\xc3\xa9 2"}, ""},
      // A repeated name counts with its last value.
      {R"({"max":"1","max":" 2 "})", {"", "", "2"}, ""},
      {R"({"max":2,"max":"3"})", {"", "", "3"}, ""},
      {R"({"max":"3","max":2})", {}, kType + "number"},
      {R"({"name":1,"min":[]})", {}, kType + "number"},
      {R"({"name":"n","min":true})", {}, kType + "boolean"},
      {R"({"max":{}})", {}, kType + "object"},
      {R"({"max":[]})", {}, kType + "array"},
      {"[]", {}, "cannot decode a JSON array into a version record"},
      {R"("x")", {}, "cannot decode a JSON string into a version record"},
      {"1.5", {}, "cannot decode a JSON number into a version record"},
      {"false", {}, "cannot decode a JSON boolean into a version record"},
      {"", {}, "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
               "unexpected end of input; expected '[', '{', or a literal"},
      // A NUL byte ends nothing: what follows the document is refused.
      {std::string(R"({"max":"1"})") + '\0' + "x", {},
       "[json.exception.parse_error.101] parse error at line 1, column 12: syntax error while parsing value - invalid "
       "literal; last read: '<U+0000>'; expected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = core::DecodeVersion(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    EXPECT_EQ(v->Name, c.want.Name);
    EXPECT_EQ(v->Min, c.want.Min);
    EXPECT_EQ(v->Max, c.want.Max);
  }
  // Texts that are no JSON fail with the library's own words.
  for (const std::string text : {"{", "{\"max\":\"1\"} x", "{\"max\":\"\xff\"}", "{\"max\":tru}", "[1,]"}) {
    SCOPED_TRACE(text);
    // The expected text is what the JSON library itself says for the same input. Requiring it to
    // be non-empty makes sure each input is one the library refuses.
    const std::string want = testsupport::LibraryParseError(text);
    ASSERT_FALSE(want.empty());
    auto v = core::DecodeVersion(text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Text(), want);
  }
}

// Short of memory at any allocation, the reply's decoding fails with the
// out-of-memory error; nothing escapes it, and nothing ends the process.
TEST(VersionRecordTest, ALackOfMemoryIsAnErrorWhereverItStrikes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limits this test sets";
#endif
  // About 200000 small objects, some nine megabytes of JSON, so decoding allocates often and a
  // limit can strike at many different points.
  std::string text = R"({"name":"cli","notes":[)";
  for (int i = 0; i < 200000; ++i) text += R"({"k":"a text of some length","n":[1,2.5,null]},)";
  text += R"(0],"min":"1","max":" 2 "})";
  // Exit codes: 0 as expected, 1 another error, 2 another record, 3 an
  // exception, 4 no step short of memory.
  EXPECT_EXIT(
      {
        int short_of_memory = 0;
        testsupport::StepThroughAddressSpaceLimits([&](bool unlimited) {
          // With unlimited set, decoding must succeed; under a limit it may fail only with
          // ErrOutOfMemory.
          try {
            auto v = core::DecodeVersion(text);
            if (!v && (unlimited || !errs::Is(v.error(), errs::ErrOutOfMemory))) std::_Exit(1);
            // A success under any limit must still give the whole record, with max trimmed to "2".
            if (v && (v->Name != "cli" || v->Min != "1" || v->Max != "2")) std::_Exit(2);
            // Counts the limits under which decoding failed; if none did, the limits never reached
            // the decoder and the child exits with 4.
            short_of_memory += v ? 0 : 1;
          } catch (...) {
            // An exception here means an allocation failure escaped DecodeVersion's error result.
            // std::_Exit ends the child at once with that code, running no destructors or exit
            // handlers.
            std::_Exit(3);
          }
        });
        std::_Exit(short_of_memory > 0 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace cindral::assetmanager
