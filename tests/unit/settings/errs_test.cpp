/*
 * Tests the errs package's error values: the layout of Err::Text, codes shared between
 * constructors, the pretty-print and message helpers, the text-file-busy check, and Is following a
 * wrap chain by identity. Styling is switched off in SetUp and given back in TearDown so the
 * expected strings hold on any terminal.
 */
#include <gtest/gtest.h>

#include "pkg/errs/errs.h"
#include "pkg/utils/terminal/terminal.h"

namespace cindral::errs {
namespace {

// Codes print without colour here whatever the test's own terminal is.
class ErrTest : public ::testing::Test {
 protected:
  void SetUp() override { terminal::OverrideStylingForTesting(false); }
  // nullopt hands styling back to detection, so later tests are not left uncoloured.
  void TearDown() override { terminal::OverrideStylingForTesting(std::nullopt); }
};

TEST_F(ErrTest, TextIsCodeFiveBlanksMessageThenExtras) {
  EXPECT_EQ(ErrZipUpl("boom").Text(), "ERR::ZIP::UPL     Unable to upload zip file. boom");
  Err two = ErrZipUpl("boom", {"first", "second"});
  // Each extra follows after four blanks.
  EXPECT_EQ(two.Text(), "ERR::ZIP::UPL     Unable to upload zip file. boom    first    second");
}

TEST_F(ErrTest, UrlAndOriginalErrorAreNeverPrinted) {
  Err e = ErrJobDis(New("inner"));
  e.URL = "http://secret.example";
  // The URL field is set but never shows; the cause's message is appended after the fixed words.
  EXPECT_EQ(e.Text(), "ERR::JOB::DIS     Unable to create tasks inner");
  EXPECT_EQ(e.Text().find("secret"), std::string::npos);
}

TEST_F(ErrTest, SharedCodes) {
  EXPECT_EQ(ErrHTTPNotFound("x").Code, ErrHTTPReq("y").Code);
  EXPECT_EQ(ErrInheritingDiffVerYaml().Code, ErrInheritingSameYaml("a", "b").Code);
}

TEST_F(ErrTest, PrettyPrintAndAddMsg) {
  error e = ErrInvalidFlag;
  EXPECT_EQ(PrettyPrintErr(e, "msg", false), "Invalid flag");
  // With true the message follows after four blanks, while ErrAddMsg puts it on a new line
  // indented by four.
  EXPECT_EQ(PrettyPrintErr(e, "msg", true), "Invalid flag    msg");
  EXPECT_EQ(ErrAddMsg(e, "msg"), "Invalid flag\n    msg");
}

TEST_F(ErrTest, TextFileBusyIsCaseSensitive) {
  EXPECT_TRUE(ErrTextFileBusy(New("write x: text file busy")));
  EXPECT_FALSE(ErrTextFileBusy(New("write x: TEXT FILE BUSY")));
  EXPECT_FALSE(ErrTextFileBusy(nullptr));
}

TEST_F(ErrTest, FixedValuesAreFoundThroughTheCauseChain) {
  error wrapped = Wrap("outer: Job aborted.", Wrap("middle", ErrJobAborted));
  EXPECT_TRUE(Is(wrapped, ErrJobAborted));
  // Same text is not the same error.
  EXPECT_FALSE(Is(New("Job aborted."), ErrJobAborted));
  EXPECT_FALSE(Is(wrapped, ErrFailedTasks));
}

// With no cause the message keeps its two trailing blanks.
TEST_F(ErrTest, EmptyCauseLeavesOpeningWords) { EXPECT_EQ(ErrTunStp().Message, "Unable to stop tunnels  "); }

}  // namespace
}  // namespace cindral::errs
