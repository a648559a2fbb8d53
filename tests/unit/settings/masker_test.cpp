/*
 * Exercises the secrets manager and the stack errors built on the same error types. Values added
 * through GetManager().Add are masked by a Masker that wraps another writer, by Mask on a string
 * and by MaskFile on a file. Each value is matched by its own rules: case, forced masking, a
 * custom mask, values too short to mask, and multi-line values matched line by line. ReplacerTest
 * checks the ordering of the Replacer. The errors tests check that Wrapf and Newf join text with
 * ": ", that Format builds the chain with stack frames, and the text of ErrMissing.
 */
#include <gtest/gtest.h>

#include "support/capture_writer.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "shared/secrets.h"
#include "shared/stackerr.h"

namespace cindral::secrets {
namespace {

namespace fs = std::filesystem;

using CaptureWriter = testsupport::CaptureWriter;

class FailingWriter : public Writer {
 public:
  // The write always fails, so the masker has to hand back its output's error.
  errs::Result<std::size_t> Write(std::string_view) override { return errs::Fail(errs::New("disk full")); }
};

// The manager is process-wide, so every test registers values of its own.
std::string Masked(std::string_view text) {
  // A fresh output per call means the text returned is only this write.
  auto out = std::make_shared<CaptureWriter>();
  auto masker = GetManager().NewMasker(out);
  auto n = masker->Write(text);
  EXPECT_TRUE(n.has_value());
  if (n) {
    // For example "mixed-K2 and MIXED-K2" is 21 bytes in and 37 bytes out, and the count returned
    // is 21.
    EXPECT_EQ(*n, text.size()) << "the count is the length before masking";
  }
  return out->Text();
}

TEST(MaskerTest, RegisteredValuesAreMaskedByTheirRules) {
  const std::string mask(kDefaultMask);
  GetManager().Add({
      SecretVal{.Value = "q7"},
      SecretVal{.Value = "z9", .ForceMask = true},
      SecretVal{.Value = "  first-line-k1  \n\tsecond-line-k1\nab\n"},
      SecretVal{.Value = "MiXeD-k2", .CaseInSensitive = true},
      SecretVal{.Value = "Exact-k3"},
      SecretVal{.Value = "dot.plus+k4", .CaseInSensitive = true, .MaskedStr = "[hidden]"},
  });
  struct Case {
    std::string in;
    std::string out;
  };
  // "q7" is too short and stays, but ForceMask masks "z9" anyway. The multi-line value is trimmed
  // and matched line by line, and its "ab" line is also too short. A custom MaskedStr replaces the
  // default mask.
  for (const Case& c : {
           Case{"short q7 stays", "short q7 stays"},
           Case{"forced z9 goes", "forced " + mask + " goes"},
           Case{"a first-line-k1 b second-line-k1", "a " + mask + " b " + mask},
           Case{"ab is too short", "ab is too short"},
           Case{"mixed-K2 and MIXED-K2", mask + " and " + mask},
           Case{"Exact-k3 but not exact-K3", mask + " but not exact-K3"},
           Case{"DOT.PLUS+K4 not dotXplus+k4", "[hidden] not dotXplus+k4"},
       }) {
    EXPECT_EQ(Masked(c.in), c.out) << c.in;
  }
  // Each write is masked on its own: a value split across two writes survives.
  auto out = std::make_shared<CaptureWriter>();
  auto masker = GetManager().NewMasker(out);
  // Each Write is masked on its own, so a value split over two writes passes through.
  ASSERT_TRUE(masker->Write("Exa").has_value());
  ASSERT_TRUE(masker->Write("ct-k3").has_value());
  EXPECT_EQ(out->Text(), "Exact-k3");
}

// A message may show the value quoted or inside JSON; those spellings are
// masked as well.
TEST(MaskerTest, QuotedAndJsonSpellingsAreMasked) {
  // The key holds a quote, a backslash and a tab.
  const std::string key = "Mq1\"Se\\c\tret";
  GetManager().Add({SecretVal{.Value = key}});
  for (const std::string& text : {key, std::string("Mq1\\\"Se\\\\c\\tret")}) {
    EXPECT_EQ(GetManager().Mask("k=" + text + "."), "k=****************.") << text;
  }
}

TEST(MaskerTest, WriteFailureOfTheOutputIsReturned) {
  GetManager().Add({SecretVal{.Value = "fail-secret-k5"}});
  auto masker = GetManager().NewMasker(std::make_shared<FailingWriter>());
  // The text does contain a secret, but what comes back is the output writer's error.
  auto n = masker->Write("x fail-secret-k5");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Text(), "disk full");
}

TEST(ReplacerTest, EarlierItemWinsAndIgnoreCaseRunsAfterExactCase) {
  // A true third field marks an exact-case item and false an ignore-case one, as the cases show.
  // Tracing the call below: the exact-case pass turns "abcd" into "<1>d", because "abc" comes
  // first, and turns "bcd" into "<3>". The ignore-case pass then turns "<1>d" into "<5>" and "x.y"
  // into "<4>", and leaves "xAy", since the dot is literal.
  Replacer r = NewReplacer({
      {"abc", "<1>", true},
      {"abcd", "<2>", true},
      {"bcd", "<3>", true},
      {"X.Y", "<4>", false},
      {"<1>d", "<5>", false},
  });
  // The ignore-case pass sees the exact-case pass's output.
  EXPECT_EQ(r.Replace("abcd bcd x.y xAy"), "<5> <3> <4> xAy");
  // Listed first, "abc" wins over the longer "abcd".
  EXPECT_EQ(NewReplacer({{"abc", "<1>", true}, {"abcd", "<2>", true}}).Replace("abcd"), "<1>d");
  EXPECT_EQ(NewReplacer({{"<1>d", "<5>", false}}).Replace("<1>D"), "<5>");
  // With no items the text comes back unchanged.
  EXPECT_EQ(NewReplacer({}).Replace("as is"), "as is");
}

TEST(MaskFileTest, RewritesTheFileLineByLine) {
  GetManager().Add({SecretVal{.Value = "file-secret-k6"}});
  fs::path dir = fs::temp_directory_path() / ("mask-file-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "job.yaml";
  {
    // The last line has no newline, and the rewritten file must keep it that way.
    std::ofstream(file) << "key: file-secret-k6\nother: 1\nlast: file-secret-k6";
  }
  // MaskFile's error converts to false on success.
  ASSERT_FALSE(GetManager().MaskFile(file.string()));
  std::stringstream got;
  got << std::ifstream(file).rdbuf();
  EXPECT_EQ(got.str(), "key: ****************\nother: 1\nlast: ****************");
  // Only the masked file is left: the temporary file was renamed over it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  errs::error missing = GetManager().MaskFile((dir / "absent.yaml").string());
  ASSERT_TRUE(missing);
  // A missing file gives an error whose text starts with "error in opening file: ".
  EXPECT_TRUE(missing.Text().starts_with("error in opening file: ")) << missing.Text();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace cindral::secrets

namespace cindral::errors {
namespace {

TEST(StackErrorTest, TextAndChainForms) {
  errs::error plain = errs::New("connection refused");
  // The frame checked below must point at the next line, so the two must stay together.
  const int line = __LINE__ + 1;
  errs::error inner = Wrapf(plain, "dial %s", "host");
  errs::error outer = Wrapf(inner, "request failed %d", 3);

  EXPECT_EQ(inner.Text(), "dial host: connection refused");
  EXPECT_EQ(outer.Text(), "request failed 3: dial host: connection refused");
  // Without the chain, Format is the same as Text.
  EXPECT_EQ(Format(outer, false), outer.Text());
  // Is finds the plain cause through both wraps.
  EXPECT_TRUE(errs::Is(outer, plain));

  std::string chain = Format(outer, true);
  // Each stack-traced link's own text, its frames, then the plain cause.
  EXPECT_TRUE(chain.starts_with("request failed 3\n> ")) << chain;
  std::size_t inner_at = chain.find("\ndial host\n> ");
  ASSERT_NE(inner_at, std::string::npos) << chain;
  // The search starts at inner's part of the chain, so the frame found is inner's own.
  EXPECT_NE(chain.find("masker_test.cpp:" + std::to_string(line) + "\n", inner_at), std::string::npos) << chain;
  EXPECT_TRUE(chain.ends_with("\nconnection refused\n")) << chain;

  auto* se = errs::As<StackError>(inner);
  ASSERT_NE(se, nullptr);
  // Depth is at least one frame and at most kMaxStackDepth.
  EXPECT_GE(se->Stack().Depth(), 1u);
  EXPECT_LE(se->Stack().Depth(), static_cast<std::size_t>(kMaxStackDepth));
  // Every frame line has a tab between the function and the file.
  std::stringstream frames(se->Stack().String());
  for (std::string f; std::getline(frames, f);) EXPECT_TRUE(f.starts_with("> ") && f.find('\t') != std::string::npos) << f;
}

TEST(StackErrorTest, NewfWithoutCauseAndMissingValue) {
  errs::error e = Newf("status %d", 500);
  EXPECT_EQ(e.Text(), "status 500");
  // Newf records a stack even though it has no cause.
  EXPECT_TRUE(Format(e, true).starts_with("status 500\n> "));
  // This is the same "(MISSING)" text the logcore facade writes for a key without a value.
  EXPECT_EQ(ErrMissing.Text(), "(MISSING)");
}

}  // namespace
}  // namespace cindral::errors
