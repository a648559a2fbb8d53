#include <gtest/gtest.h>

#include "pkg/errs/errs.h"

namespace cindral::errs {
namespace {

// Tests run with standard output captured, so codes print without colour.
TEST(ErrTest, TextIsCodeFiveBlanksMessageThenExtras) {
  EXPECT_EQ(ErrZipUpl("boom").Text(), "ERR::ZIP::UPL     Unable to upload zip file. boom");
  Err two = ErrZipUpl("boom", {"first", "second"});
  EXPECT_EQ(two.Text(), "ERR::ZIP::UPL     Unable to upload zip file. boom    first    second");
}

TEST(ErrTest, UrlAndOriginalErrorAreNeverPrinted) {
  Err e = ErrJobDis(New("inner"));
  e.URL = "http://secret.example";
  EXPECT_EQ(e.Text(), "ERR::JOB::DIS     Unable to create tasks inner");
  EXPECT_EQ(e.Text().find("secret"), std::string::npos);
}

TEST(ErrTest, SharedCodes) {
  EXPECT_EQ(ErrHTTPNotFound("x").Code, ErrHTTPReq("y").Code);
  EXPECT_EQ(ErrInheritingDiffVerYaml().Code, ErrInheritingSameYaml("a", "b").Code);
}

TEST(ErrTest, PrettyPrintAndAddMsg) {
  error e = ErrInvalidFlag;
  EXPECT_EQ(PrettyPrintErr(e, "msg", false), "Invalid flag");
  EXPECT_EQ(PrettyPrintErr(e, "msg", true), "Invalid flag    msg");
  EXPECT_EQ(ErrAddMsg(e, "msg"), "Invalid flag\n    msg");
}

TEST(ErrTest, TextFileBusyIsCaseSensitive) {
  EXPECT_TRUE(ErrTextFileBusy(New("write x: text file busy")));
  EXPECT_FALSE(ErrTextFileBusy(New("write x: TEXT FILE BUSY")));
  EXPECT_FALSE(ErrTextFileBusy(nullptr));
}

TEST(ErrTest, FixedValuesAreFoundThroughTheCauseChain) {
  error wrapped = Wrap("outer: Job aborted.", Wrap("middle", ErrJobAborted));
  EXPECT_TRUE(Is(wrapped, ErrJobAborted));
  // Same text is not the same error.
  EXPECT_FALSE(Is(New("Job aborted."), ErrJobAborted));
  EXPECT_FALSE(Is(wrapped, ErrFailedTasks));
}

TEST(ErrTest, EmptyCauseLeavesOpeningWords) { EXPECT_EQ(ErrTunStp().Message, "Unable to stop tunnels  "); }

}  // namespace
}  // namespace cindral::errs
