// The check of tunnels the user runs: what the tunnel server's reply means
// for the requested names, and whose credentials ask.
#include "pkg/core/models/job_record.h"
#include "pkg/errs/errs.h"
#include "unit/tunnels/tunnel_fixture.h"

namespace cindral::testing {
namespace {

using fakeservice::Reply;

class TunnelNamesTest : public TunnelFixture {};

// Each row sets the reply for the tunnel list, asks a fresh manager to check the requested names
// with a job's credentials, and compares the error code (empty means no error) and a piece of the
// error text.
TEST_F(TunnelNamesTest, RepliesAndNames) {
  struct Row {
    const char* name;
    Reply reply;
    std::vector<std::string> names;
    std::string want_code;  // "" for success
    std::string want_text = "";
  };
  // Two running tunnels, x and y; the rows show the match is exact, so "y" passes and "Y" does
  // not.
  const std::string two = R"([{"tunnel_name":"x"},{"tunnel_name":"y"}])";
  const Row rows[] = {
      {"none running", Reply(200, "[]"), {"a"}, "ERR::TUN::RUN",
       "Tunnel not running. tunnel with name: a not found running"},
      {"the second running", Reply(200, two), {"y"}, ""},
      {"case differs", Reply(200, two), {"Y"}, "ERR::TUN::RUN", "tunnel with name: Y not found running"},
      {"nothing requested", Reply(200, "[]"), {}, ""},
      {"elements without a name are passed over", Reply(200, R"([1, {"tunnel_name":7}, {"tunnel_name":"y"}])"), {"y"},
       ""},
      {"refusal", Reply(200, R"({"message":"refused"})"), {"a"}, "ERR::TUN::RESP",
       "Tunnel server response has a single data where as expected array of maps. refused"},
      {"refusal with its status", Reply(403, R"({"message":"refused"})"), {"a"}, "ERR::TUN::RESP", "maps. refused"},
      {"object without a text message", Reply(200, R"({"message":1})"), {"a"}, "ERR::TUN::RESP", "maps. "},
      {"null", Reply(200, "null"), {"a"}, ""},
      {"a bare text", Reply(200, R"("fine")"), {"a"}, ""},
      {"null with a client error", Reply(403, "null"), {"a"}, "ERR::HTTP::RESP", "non-20x status code 403"},
      {"a lasting server error", Reply(500, "null").Forever(), {"a"}, "ERR:HTTP:HOST",
       "error fetching data from tunnel server"},
      {"an error page", Reply(200, "<html>oops</html>").Type("text/html"), {"a"}, "ERR::JSON::UN_MAR",
       "error unmarshalling tunnel server response"},
  };
  // The job's credentials differ from the fixture's config-user and config-key, so the auth check
  // below shows which pair the request carries.
  models::BriselYamlConfig job;
  job.User = "job-user";
  job.Key = "job-key";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clearing per row keeps requests from earlier rows out of the credential check.
    svc_.ClearLog();
    svc_.Set("GET", "/v1.0/org/tunnels", row.reply);
    errs::error err = Manager()->ValidateTunnelNames(row.names, job);
    EXPECT_EQ(errs::CodeOf(err), row.want_code) << err.Text();
    if (!row.want_text.empty()) {
      EXPECT_NE(err.Text().find(row.want_text), std::string::npos) << err.Text();
    }
    if (row.want_code == "ERR::TUN::RESP") {
      // The message is the fixed opening and the server's text, nothing else.
      ASSERT_TRUE(errs::AsErr(err));
      // The expected suffix starts at "maps. ", so for "refusal" the message must end in "maps.
      // refused", and for a non-text message just in "maps. ".
      EXPECT_TRUE(errs::AsErr(err)->Message.ends_with(row.want_text.substr(row.want_text.find("maps. "))));
    }
    auto seen = svc_.RequestsTo("GET", "/v1.0/org/tunnels");
    // Every row, even the one with no names requested, must still reach the service.
    ASSERT_FALSE(seen.empty());
    for (const auto& r : seen) EXPECT_EQ(r.BasicAuth(), (std::pair<std::string, std::string>{"job-user", "job-key"}));
  }
  // Checked once after all rows, so any failing row may have written this log line.
  EXPECT_TRUE(log_.Has(lumber::Level::kError, "error in fetching tunnel details: "));
}

}  // namespace
}  // namespace cindral::testing
