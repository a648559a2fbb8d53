// `cindral serve` through the built binary: the readiness notice after its own
// bind, the health route on loopback only, who may call, the filter and
// discover endpoints, callback failures, a taken port, the default port, a
// container, and an interrupt while a request is still arriving (the
// environment endpoint: maven_v3_test.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "serve_support.h"
#include "support/faketool.h"
#include "support/files.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;

// A plain substring test used by every expectation on output and bodies.
bool Has(const std::string& out, const std::string& part) { return out.find(part) != std::string::npos; }

class ServeTest : public ServeTestBase {
 protected:
  // Puts the fixture tree where a discovery leaves its output. Overwriting lets a test call this
  // more than once.
  void WriteTree() {
    fs::create_directories(project() / ".cindral");
    fs::copy_file(fs::path(CINDRAL_FIXTURES) / "localapi" / "filter_tree.json",
                  project() / ".cindral" / "filter_output.json", fs::copy_options::overwrite_existing);
  }
};

// "a>b>c" for every leaf of the trees under "data".
std::vector<std::string> Leaves(const nlohmann::json& nodes, const std::string& above = "") {
  // Walks the tree depth first. A node with no "children", or with an empty or non-array one,
  // counts as a leaf. For example, P with child LoginTest with child testInvalid yields
  // "P>LoginTest>testInvalid"; a node without a name adds an empty segment.
  std::vector<std::string> out;
  for (const auto& n : nodes) {
    std::string path = above.empty() ? n.value("name", "") : above + ">" + n.value("name", "");
    if (n.contains("children") && n["children"].is_array() && !n["children"].empty()) {
      for (auto& leaf : Leaves(n["children"], path)) out.push_back(leaf);
    } else {
      out.push_back(path);
    }
  }
  return out;
}

TEST_F(ServeTest, NoticeFollowsTheBindAndHealthAnswersOnLoopbackOnly) {
  // The port is chosen before the start so the notice handler knows which port to probe.
  const int port = FreePort();
  std::atomic<bool> accepting_at_notice{false};
  std::atomic<bool> notice_handled{false};
  svc_.Handle("POST", "/notify", [&](const fakeservice::RecordedRequest&) {
    // This runs while the notice is being answered, so true proves the server was already
    // accepting connections before it sent the notice.
    accepting_at_notice = CanConnect(port);
    notice_handled = true;
    return fakeservice::Reply(200, "{}");
  });
  ServeProcess serve(svc_, project(), home(), {.port = port});
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  // The stand-in records a request before its handler runs.
  ASSERT_TRUE(ChildProcess::WaitUntil([&] { return notice_handled.load(); }, std::chrono::seconds(30)));

  auto notices = svc_.RequestsTo("POST", "/notify");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].body, R"({"status":"ok"})");
  // The length check also catches a trailing newline after the JSON.
  EXPECT_EQ(notices[0].body.size(), 15u);
  EXPECT_EQ(notices[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(notices[0].Header("Authorization"), "");
  EXPECT_TRUE(accepting_at_notice);

  auto cli = serve.Client();
  auto r = cli.Get("/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain");
  EXPECT_EQ(r->body, "OK");
  // The route is bound to GET; a POST to the same path gets 404.
  r = cli.Post("/health", "", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  r = cli.Get("/v1/nothing");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(ListeningAddresses(port), std::set<std::string>{kLoopbackHex});

  auto end = serve.Interrupt();
  EXPECT_EQ(end.exit_code, 0) << end.out;
  // The interrupted server's output holds a log line for each request, so the "/health" path must
  // appear.
  EXPECT_TRUE(Has(end.out, R"("/health")")) << "one line per request: " << end.out;
  EXPECT_EQ(svc_.RequestsTo("POST", "/notify").size(), 1u) << "the notice is posted once";
}

TEST_F(ServeTest, OnlyLoopbackNamesAndTheDashboardMayCall) {
  ServeProcess serve(svc_, project(), home());
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  const std::string port = std::to_string(serve.Port());
  const std::string dashboard = svc_.BaseURL();  // the dashboard's origin under the test seam
  struct Case {
    const char* name;
    std::string method, path;
    httplib::Headers headers;
    int status;
    std::string allow_origin;  // expected "Access-Control-Allow-Origin"
    std::string allow_private = "";  // expected "Access-Control-Allow-Private-Network"
  };
  const Case cases[] = {
      {"a rebound name", "GET", "/health", {{"Host", "evil.example"}}, 403, ""},
      {"loopback on another port", "GET", "/health", {{"Host", "127.0.0.1:1"}}, 403, ""},
      {"localhost", "GET", "/health", {{"Host", "localhost:" + port}}, 200, ""},
      {"a foreign page", "GET", "/health", {{"Origin", "https://evil.example"}}, 403, ""},
      {"the dashboard", "GET", "/health", {{"Origin", dashboard}}, 200, dashboard},
      {"the dashboard's preflight",
       "OPTIONS",
       "/v1/filter",
       {{"Origin", dashboard}, {"Access-Control-Request-Method", "POST"}, {"Access-Control-Request-Headers", "Content-Type"}},
       204,
       dashboard},
      {"a foreign preflight",
       "OPTIONS",
       "/v1/filter",
       {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}},
       403,
       ""},
      // The dashboard is a public page and this server is on a private address.
      {"the dashboard's preflight to a private address",
       "OPTIONS",
       "/v1/filter",
       {{"Origin", dashboard}, {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Private-Network", "true"}},
       204,
       dashboard,
       "true"},
      {"a foreign preflight to a private address",
       "OPTIONS",
       "/v1/filter",
       {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Private-Network", "true"}},
       403,
       ""},
  };
  for (const auto& c : cases) {
    auto cli = serve.Client();
    // The cases use only GET and OPTIONS, so every other method falls to Options.
    httplib::Result r = c.method == "GET" ? cli.Get(c.path.c_str(), c.headers) : cli.Options(c.path.c_str(), c.headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), c.allow_origin) << c.name;
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Private-Network"), c.allow_private) << c.name;
    if (c.status == 403) {
      EXPECT_TRUE(Has(r->body, R"("status":"failed")")) << c.name << ": " << r->body;
    }
    if (c.status == 204) {
      // Allowed preflights are cached for 43200 seconds (12 hours). Vary: Origin keeps a cache
      // from reusing a reply made for another origin.
      EXPECT_EQ(r->get_header_value("Access-Control-Max-Age"), "43200") << c.name;
      EXPECT_TRUE(Has(r->get_header_value("Access-Control-Allow-Methods"), "POST")) << c.name;
      EXPECT_TRUE(Has(r->get_header_value("Access-Control-Allow-Headers"), "Content-Type")) << c.name;
      EXPECT_EQ(r->get_header_value("Vary"), "Origin") << c.name;
    }
  }
  auto cli = serve.Client();
  auto r = cli.Get("/health", {{"Host", "evil.example"}});
  ASSERT_TRUE(r);
  // Refusals carry a JSON body whose error names which check failed.
  EXPECT_EQ(r->body, R"({"status":"failed","error":"forbidden host"})");
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

// A page of another site reaches the server without an Origin through a
// no-cors fetch or an image; the browser's Sec-Fetch-Site tells it apart, and
// no handler runs (the environment endpoint would ask the service with the
// user's credentials).
TEST_F(ServeTest, CrossSitePagesWithoutOriginAreRefused) {
  ServeProcess serve(svc_, project(), home());
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  const httplib::Headers noCors = {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"},
                                   {"Sec-Fetch-Dest", "empty"}};
  const httplib::Headers image = {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "no-cors"},
                                  {"Sec-Fetch-Dest", "image"}};
  // The log is cleared before each request, so an empty log proves that no handler ran and nothing
  // reached the service.
  for (const char* path : {"/v1/env", "/v1/fetchYaml", "/health"}) {
    for (const auto* headers : {&noCors, &image}) {
      svc_.ClearLog();
      auto r = serve.Client().Get(path, *headers);
      ASSERT_TRUE(r) << path;
      EXPECT_EQ(r->status, 403) << path;
      EXPECT_EQ(r->body, R"({"status":"failed","error":"forbidden origin"})") << path;
      EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "") << path;
      EXPECT_TRUE(svc_.Requests().empty()) << path;
    }
  }
  // The address typed into the browser, and programs, still reach it.
  svc_.ClearLog();
  // Sec-Fetch-Site "none" (an address typed into the browser) passes. A request with no Sec-Fetch
  // headers, as a program sends, also passes.
  auto r = serve.Client().Get("/health", {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  r = serve.Client().Get("/v1/env");
  ASSERT_TRUE(r);
  // Any status other than 403 shows the request got past the checks; the reply itself does not
  // matter here.
  EXPECT_NE(r->status, 403);
  EXPECT_FALSE(svc_.Requests().empty()) << "the environment endpoint asks the service";
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

// With credentials the server reads the organisation's host configuration as
// a job run does; the organisation's dashboard may then call it, beside the
// environment's.
TEST_F(ServeTest, TheOrganisationsDashboardMayCall) {
  svc_.Set("GET", "/api/user/auth", fakeservice::Reply(200, R"({"userID":5,"orgID":7})"));
  svc_.Set("GET", "/api/org_preferences/7",
           fakeservice::Reply(200, R"({"FRONTEND_HOST":"https://dash.acme.example/app"})"));
  ServeProcess serve(svc_, project(), home());
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  // The preferences are read exactly once, while the server starts, not once per request.
  EXPECT_EQ(svc_.RequestsTo("GET", "/api/org_preferences/7").size(), 1u);
  struct Case {
    std::string origin;
    int status;
  };
  const Case cases[] = {
      {"https://dash.acme.example", 200}, {svc_.BaseURL(), 200}, {"https://evil.example", 403}};
  for (const auto& c : cases) {
    auto r = serve.Client().Get("/health", {{"Origin", c.origin}});
    ASSERT_TRUE(r) << c.origin;
    EXPECT_EQ(r->status, c.status) << c.origin;
    // An allowed origin is echoed back as it was sent; a refused one gets no header.
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), c.status == 200 ? c.origin : "") << c.origin;
    r = serve.Client().Options("/v1/filter", {{"Origin", c.origin}, {"Access-Control-Request-Method", "POST"}});
    ASSERT_TRUE(r) << c.origin;
    EXPECT_EQ(r->status, c.status == 200 ? 204 : 403) << c.origin;
  }
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

// The analysis reply writes the lists the analysis did not fill as null, as
// the analysis record does, not as empty lists.
TEST_F(ServeTest, AnalyzeLeavesUnfilledListsNull) {
  testsupport::FakeTools tools;
  // The fake java prints its version to stderr.
  tools.Add("java", "printf 'openjdk version \"17.0.9\" 2023-10-17\\n' >&2");
  tools.Add("mvn", "printf 'Apache Maven 3.9.6'");
  testsupport::WriteFile(project() / "pom.xml",
                         "<project><groupId>g</groupId><artifactId>a</artifactId><version>1</version>"
                         "<dependencies><dependency><groupId>junit</groupId><artifactId>junit</artifactId>"
                         "<version>4.13.2</version></dependency></dependencies></project>\n");
  testsupport::WriteFile(project() / "src/test/java/CartTest.java", "class CartTest {}\n");
  ServeProcess serve(svc_, project(), home());
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  auto r = serve.Client().Post("/v1/analyze", "{}", "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto data = nlohmann::json::parse(r->body)["data"];
  // The framework entry is built from the pom's junit dependency together with its version.
  EXPECT_EQ(data["testFrameworks"], nlohmann::json::array({"junit4 -> junit:junit:4.13.2"})) << r->body;
  EXPECT_TRUE(data.contains("privateRegistry")) << r->body;
  EXPECT_EQ(data["privateRegistry"], nullptr) << r->body;
  EXPECT_TRUE(data.contains("externalReporters")) << r->body;
  EXPECT_EQ(data["externalReporters"], nullptr) << r->body;
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

TEST_F(ServeTest, FilterAnswersOverTheLastDiscoveryTree) {
  ServeProcess serve(svc_, project(), home());
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  auto post = [&](const std::string& body) {
    auto cli = serve.Client();
    return cli.Post("/v1/filter", body, "application/json");
  };

  // Before any discovery wrote the tree.
  auto r = post(R"({"filter":"fileMethod.name ~ \"invalid\""})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  const std::string missing = (project() / ".cindral" / "filter_output.json").string();
  EXPECT_EQ(r->body, R"({"status":"failed","error":"open )" + missing + R"(: No such file or directory"})");

  WriteTree();
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::vector<std::string> leaves;  // with 200
    std::string error;                // otherwise: the exact error, or its start with a trailing '*'
  };
  // 100 nested parentheses around one clause; the expected refusal shows the nesting limit is
  // below 100.
  const std::string deep = std::string(100, '(') + R"(fileMethod.name = \"a\")" + std::string(100, ')');
  const Case cases[] = {
      {"a match", R"({"filter":"fileMethod.name ~ \"invalid\""})", 200, {"P>LoginTest>testInvalid"}, ""},
      {"no match", R"({"filter":"fileMethod.name = \"nothing\""})", 200, {}, ""},
      {"trailing text the parser leaves", R"({"filter":"fileMethod.name = \"testAdd\" fileClass.name = \"x\""})", 200,
       {"P>CartTest>testAdd"}, ""},
      {"an empty query", R"({"filter":""})", 400, {}, "filter query is required"},
      {"no filter at all", R"({})", 400, {}, "filter query is required"},
      {"no operator", R"({"filter":"fileMethod.name"})", 400, {}, "expect operator (=, ~, !~)"},
      {"nesting too deep", R"({"filter":")" + deep + R"("})", 400, {}, "query nesting too deep"},
      {"a body that is not JSON", "fileMethod.name", 400, {}, "json: *"},
      {"a filter that is not a text", R"({"filter":3})", 400, {}, "json: cannot unmarshal *"},
  };
  for (const auto& c : cases) {
    r = post(c.body);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    // With exceptions off, a body that is not JSON yields a discarded value, so the is_object
    // assertion reports it instead of parse throwing.
    auto reply = nlohmann::json::parse(r->body, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << c.name << ": " << r->body;
    if (c.status == 200) {
      EXPECT_EQ(reply["status"], "success") << c.name;
      ASSERT_TRUE(reply["data"].is_array()) << c.name << ": " << r->body;
      EXPECT_EQ(Leaves(reply["data"]), c.leaves) << c.name << ": " << r->body;
    } else {
      EXPECT_EQ(reply["status"], "failed") << c.name;
      const std::string error = reply.value("error", "");
      // A trailing '*' in a case's error means only the start of the message is compared.
      if (c.error.ends_with('*')) {
        EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 1))) << c.name << ": " << error;
      } else {
        EXPECT_EQ(error, c.error) << c.name;
      }
    }
  }
  // Having no match gives an empty array, not null.
  EXPECT_EQ(post(R"({"filter":"fileMethod.name = \"nothing\""})")->body, R"({"status":"success","data":[]})");
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

// n arrays nested in one another around a zero.
std::string NestedArrays(int n) { return std::string(n, '[') + "0" + std::string(n, ']'); }

// Values nested far deeper than any reader's bound, in requests and in the
// tree a discovery left: each is refused with the nesting error, and the
// server goes on answering.
TEST_F(ServeTest, DeeplyNestedValuesAreRefusedAndTheServerStaysUp) {
  fs::create_directories(project() / ".cindral");
  // The discovery tree holds 50000 nested arrays inside a group table, so the filter route has to
  // read that depth from disk.
  testsupport::WriteFile(project() / ".cindral" / "filter_output.json",
                         R"([{"name":"P","type":"project","suites":[{"dependsOnGroups":{"g":)" + NestedArrays(50000) +
                             "}}]}]");
  ServeProcess serve(svc_, project(), home());
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  struct Case {
    const char* name;
    std::string path, body;
    int status;
    std::string error;  // its start
  };
  // The discover case at 1000 levels shows that bound is below 1000 for request bodies as well.
  const Case cases[] = {
      {"a tree's group table", "/v1/filter", R"({"filter":"fileMethod.name = \"a\""})", 500,
       "json: test tree nested too deeply"},
      {"a discover record", "/v1/discover", R"({"yamlConfig":{"a":)" + NestedArrays(100000) + "}}", 400,
       "json: value nested too deeply"},
      {"a discover record 1,000 deep", "/v1/discover", R"({"yamlConfig":{"a":)" + NestedArrays(1000) + "}}", 400,
       "json: value nested too deeply"},
      {"an analyze record's flag", "/v1/analyze", R"({"cypressOps":{"network":)" + NestedArrays(100000) + "}}", 400,
       "json: value nested too deeply"},
  };
  for (const auto& c : cases) {
    auto r = serve.Client().Post(c.path.c_str(), c.body, "application/json");
    ASSERT_TRUE(r) << c.name << ": " << serve.Child().OutputSoFar();
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    auto reply = nlohmann::json::parse(r->body, nullptr, false);
    EXPECT_TRUE(reply.value("error", "").starts_with(c.error)) << c.name << ": " << r->body;
    // Health is asked after each refusal to show the server survived that body.
    auto health = serve.Client().Get("/health");
    ASSERT_TRUE(health) << c.name;
    EXPECT_EQ(health->status, 200) << c.name;
  }
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

// A document followed by a NUL and more: the JSON library takes the NUL for
// the end of its input, so these bodies were read as the document alone and
// the route went to work. Each reader refuses them as it refuses any other
// bytes after the document.
TEST_F(ServeTest, BytesAfterTheDocumentAreRefusedAlsoAfterANul) {
  testsupport::WriteFile(project() / "job.yaml", "version: \"0.3\"\nframework:\n  name: maven/testng\n");
  ServeProcess serve(svc_, project(), home());
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  // The length argument keeps the NUL. Built from a plain char pointer, the string would stop at
  // the NUL and be empty.
  const std::string after(std::string_view("\0garbage", 8));
  auto failed = [](const char* member, const std::string& text) {
    return nlohmann::ordered_json{{"status", "failed"}, {member, text}}.dump();
  };
  // The library's refusal of a stray byte at column `column` of line 1.
  auto stray = [](std::size_t column) {
    return "json: [json.exception.parse_error.101] parse error at line 1, column " + std::to_string(column) +
           ": syntax error while parsing value - invalid literal; last read: '<U+0000>'; expected end of input";
  };
  struct Case {
    const char* route;
    std::string document;
    std::string reply;
  };
  const std::string filter = R"({"filter":"fileMethod.name = \"a\""})";
  const std::string discover = R"({"yamlConfig":{"version":"0.2"}})";
  const Case cases[] = {
      {"/v1/analyze", "{}", failed("error", stray(3))},
      {"/v1/filter", filter, failed("error", stray(filter.size() + 1))},
      {"/v1/discover", discover, failed("error", stray(discover.size() + 1))},
      {"/v1/loadYaml", R"({"filePath":"job.yaml"})", failed("message", "Invalid request format")},
  };
  for (const auto& c : cases) {
    auto r = serve.Client().Post(c.route, c.document + after, "application/json");
    ASSERT_TRUE(r) << c.route;
    EXPECT_EQ(r->status, 400) << c.route << ": " << r->body;
    EXPECT_EQ(r->body, c.reply) << c.route;
  }
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

// A body that is no JSON document is refused with the decoder's own text,
// as the filter and analyze routes refuse theirs; nothing reaches the service.
TEST_F(ServeTest, DiscoverRefusesAMalformedBodyWithTheDecodersText) {
  ServeProcess serve(svc_, project(), home());
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  // Each body must fail in the JSON library, for instance 1e400 is out of range, because the
  // library's own message is the expected reply.
  const std::pair<const char*, std::string> cases[] = {
      {"an empty body", ""},
      {"a cut document", R"({"yamlConfig":{"version")"},
      {"garbage after it", R"({"yamlConfig":{}} x)"},
      {"a lone surrogate", R"({"yamlConfig":{"name":"\ud800"}})"},
      {"a number out of range", R"({"yamlConfig":{"testRetries":1e400}})"},
  };
  for (const auto& [name, body] : cases) {
    std::string decoder;
    try {
      const auto parsed = nlohmann::json::parse(body);
      (void)parsed;
    } catch (const nlohmann::json::exception& e) {
      decoder = std::string("json: ") + e.what();
    }
    // A body the library accepted would leave no decoder text and make the comparison meaningless.
    ASSERT_FALSE(decoder.empty()) << name;
    auto r = serve.Client().Post("/v1/discover", body, "application/json");
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->status, 400) << name << ": " << r->body;
    // ordered_json keeps "status" before "error", as in the server's reply.
    EXPECT_EQ(r->body, nlohmann::ordered_json({{"status", "failed"}, {"error", decoder}}).dump()) << name;
  }
  EXPECT_TRUE(svc_.RequestsTo("GET", "/tovald/v1.0/project").empty());
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

TEST_F(ServeTest, DiscoverChecksTheProjectThenTheVersion) {
  svc_.Set("GET", "/tovald/v1.0/project/p1",
           fakeservice::Reply(200, R"({"status":"success","data":{"id":"p1","name":"Shop","type":"custom"}})"));
  ServeProcess serve(svc_, project(), home());
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  struct Case {
    std::string record;
    std::string error;
  };
  // Both records fail only after the project lookup: first because of the version, then because of
  // the framework name.
  const Case cases[] = {
      {R"({"version":"0.2","project":{"id":"p1"}})", "discovery only allowed for version 0.3"},
      {R"({"version":"0.3","project":{"id":"p1"},"framework":{"name":"raw"}})",
       "ERR::YML::VAL     Invalid yaml content: framework raw currently not supported"},
  };
  std::size_t lookups = 0;
  for (const auto& c : cases) {
    auto r = serve.Client().Post("/v1/discover", R"({"yamlConfig":)" + c.record + R"(,"localEnv":{}})",
                                 "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500) << r->body;
    EXPECT_EQ(r->body, R"({"status":"failed","error":")" + c.error + R"("})");
    // The lookup count grows by one for each case, which shows the project is looked up before
    // either check refuses the record.
    EXPECT_EQ(svc_.RequestsTo("GET", "/tovald/v1.0/project/p1").size(), ++lookups) << "the project comes first";
  }
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

TEST_F(ServeTest, DiscoverGoesThroughTheProxyItNames) {
  // A second stand-in acts as the proxy: it sees the requests sent through it.
  fakeservice::FakeService proxy;
  ASSERT_TRUE(proxy.Start());
  const auto project_reply =
      fakeservice::Reply(200, R"({"status":"success","data":{"id":"p1","name":"Shop","type":"custom"}})").Repeat(0);
  svc_.Set("GET", "/tovald/v1.0/project/p1", project_reply);
  // The proxy answers any GET path, because a proxied request arrives at the proxy instead of the
  // service.
  proxy.Set("GET", "*", project_reply);
  ServeProcess serve(svc_, project(), home(),
                     {.env = {{"http_proxy!", ""}, {"HTTP_PROXY!", ""}, {"no_proxy!", ""}, {"NO_PROXY!", ""}}});
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  // Each discover request switches the proxy: its record's, or none.
  auto discover = [&](const std::string& proxy_url) {
    auto r = serve.Client().Post("/v1/discover",
                                 R"({"yamlConfig":{"version":"0.2","project":{"id":"p1"},"localHTTPProxy":")" +
                                     proxy_url + R"("}})",
                                 "application/json");
    ASSERT_TRUE(r);
    // The version refusal comes after the project lookup, which is all that is needed to see where
    // the lookup went.
    EXPECT_EQ(r->body, R"({"status":"failed","error":"discovery only allowed for version 0.3"})");
  };
  discover(proxy.BaseURL());
  EXPECT_EQ(proxy.Requests().size(), 1u) << "through the proxy";
  // The lookup went to the proxy only, not to the service.
  EXPECT_EQ(svc_.RequestsTo("GET", "/tovald/v1.0/project/p1").size(), 0u);

  // A body that does not decode changes nothing.
  auto r = serve.Client().Post("/v1/analyze", "not json", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);

  // An empty proxy address switches back to direct requests.
  discover("");
  EXPECT_EQ(svc_.RequestsTo("GET", "/tovald/v1.0/project/p1").size(), 1u) << "back to no proxy";
  EXPECT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

TEST_F(ServeTest, ATakenPortIsReportedNotReadyAndEndsTheCommand) {
  // HeldPort keeps the port bound for the test. A port of 0 means none could be held.
  testsupport::HeldPort held;
  ASSERT_NE(held.port(), 0);
  ServeProcess serve(svc_, project(), home(), {.port = held.port()});
  // The child is waited on directly because it ends without ever becoming ready.
  auto end = serve.Child().Wait();
  EXPECT_EQ(end.exit_code, 1) << end.out;
  EXPECT_TRUE(Has(end.out, "Failed to start server: ")) << end.out;
  EXPECT_TRUE(Has(end.out, "address already in use")) << end.out;
  auto notices = svc_.RequestsTo("POST", "/notify");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].body, R"({"status":"not ok"})");
  // The length check pins "not ok" to exactly 19 bytes, with nothing after the JSON.
  EXPECT_EQ(notices[0].body.size(), 19u);
}

TEST_F(ServeTest, CallbackFailuresAreLoggedAndTheServerStaysUp) {
  struct Case {
    const char* name;
    int status;       // the stand-in's reply to the notice; 0: it gets none
    std::string url;  // --callback; empty: the stand-in's, "none": no flag
    std::string logged;
  };
  // Going by the logged column, a 404 reply to the notice leaves no error line, while 500 and 503
  // do. Having no callback is logged the same way as a failed notice. An address with an unclosed
  // IPv6 bracket fails while the request is being built.
  const Case cases[] = {
      {"500", 500, "", "Error while notifying Drossel: "},
      {"503", 503, "", "Error while notifying Drossel: "},
      {"404", 404, "", ""},
      {"no callback", 0, "none", "Error while notifying Drossel: "},
      {"a malformed address", 0, "http://u:secret@[::1", "Error creating callback Request: "},
  };
  for (const auto& c : cases) {
    svc_.ClearLog();
    svc_.Set("POST", "/notify", fakeservice::Reply(c.status ? c.status : 200, "{}"));
    ServeProcess serve(svc_, project(), home(), {.callback = c.url != "none", .callback_url = c.url == "none" ? "" : c.url});
    if (c.status) {
      ASSERT_TRUE(serve.WaitReady()) << c.name << ": " << serve.Child().OutputSoFar();
    }
    if (!c.logged.empty()) {
      // Waits for the expected log line or the child's exit. The health request below then shows
      // the server stayed up.
      ASSERT_TRUE(ChildProcess::WaitUntil([&] { return Has(serve.Child().OutputSoFar(), c.logged) || serve.Ended(); },
                                          std::chrono::seconds(60)))
          << c.name;
    }
    auto cli = serve.Client();
    auto r = cli.Get("/health");
    ASSERT_TRUE(r) << c.name << ": " << serve.Child().OutputSoFar();
    EXPECT_EQ(r->status, 200) << c.name;
    auto end = serve.Interrupt();
    EXPECT_EQ(end.exit_code, 0) << c.name << ": " << end.out;
    // Each kind of log line must appear exactly when the case expects it, judged by the start of
    // the case's text.
    EXPECT_EQ(Has(end.out, "Error while notifying Drossel: "), c.logged.starts_with("Error while")) << c.name << ": " << end.out;
    EXPECT_EQ(Has(end.out, "Error creating callback Request: "), c.logged.starts_with("Error creating")) << c.name;
    // "secret" is the password inside the malformed address.
    EXPECT_FALSE(Has(end.out, "secret")) << c.name << ": the address's password stays out of the log";
  }
}

TEST_F(ServeTest, WithoutAPortFlagItListensOn9000) {
  // The test is skipped when anything on this machine already holds 9000, since the server could
  // not bind it.
  if (CanConnect(9000) || !ListeningAddresses(9000).empty()) GTEST_SKIP() << "port 9000 is taken on this machine";
  // Here .port only tells Client and the checks which port to use; no flag is passed, so the
  // server picks its default.
  ServeProcess serve(svc_, project(), home(), {.port = 9000, .port_flag = false});
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  EXPECT_EQ(ListeningAddresses(9000), std::set<std::string>{kLoopbackHex});
  auto cli = serve.Client();
  auto r = cli.Get("/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

// Ctrl-C while a handler runs: it is waited for and its reply still goes out
// (the scan it runs is cancelled, so that is a failure), then the command ends
// cleanly. A request whose handler has not started is closed at once.
TEST_F(ServeTest, AnInterruptLetsAHandlerAlreadyRunningAnswer) {
  // The asset range reaches up to 3.0.0, which matches the engine jar placed in the project.
  svc_.Set("GET", "/tovald/v1.0/asset-version/taskwell-java",
           fakeservice::Reply(200, R"({"name":"taskwell-java","min":"1.0.0","max":"3.0.0"})"));
  testsupport::FakeTools tools;
  // On "-scan" as its third argument, the fake java sleeps 2 seconds and then writes "{}" to the
  // path in its fifth. The sleep keeps the handler busy while the interrupt arrives.
  tools.Add("java", "case \"$3\" in\n  -scan) sleep 2; printf '{}' > \"$5\";;\nesac");
  std::filesystem::copy_file(std::filesystem::path(CINDRAL_FIXTURES) / "discovery" / "v3_maven" / "pom.xml",
                             project() / "pom.xml");
  testsupport::WriteFile(project() / "taskwell-java-3.0.0.jar", "PK engine");
  // A scale of 1 keeps the real waits, so the 2-second scan is not cut short by shrunken timeouts.
  ServeProcess serve(svc_, project(), home(), {.wait_scale = "1"});
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  int status = 0;
  // status stays 0 unless a reply arrives. The jthread would also join when it is destroyed.
  std::jthread scan([&] {
    if (auto r = serve.Client().Get("/v1/env")) status = r->status;
  });
  // Once the fake tool has been called, the env handler is known to be running.
  ASSERT_TRUE(ChildProcess::WaitUntil([&] { return !tools.Calls().empty(); }, std::chrono::seconds(30)))
      << "the handler started";

  serve.Child().Signal(SIGINT);
  // The listener closes before the running handler finishes; its reply still goes out afterwards.
  ASSERT_TRUE(ChildProcess::WaitUntil([&] { return ListeningAddresses(serve.Port()).empty(); }, std::chrono::seconds(30)))
      << "the server stopped listening";
  scan.join();
  // Any status counts, since the cancelled scan answers with a failure.
  EXPECT_NE(status, 0) << "answered";
  auto end = serve.Child().Wait();
  EXPECT_EQ(end.exit_code, 0) << end.out;
}

TEST_F(ServeTest, InAContainerItListensEverywhereAndKeepsItsChecks) {
  ServeProcess serve(svc_, project(), home(), {.env = {{"CLI_DOCKER_MODE", "true"}}});
  ASSERT_TRUE(serve.WaitReady()) << serve.Child().OutputSoFar();
  EXPECT_EQ(ListeningAddresses(serve.Port()), std::set<std::string>{kAnyHex});
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  };
  // A Host with a port other than the server's is accepted here, while other names and foreign
  // origins are still refused.
  const Case cases[] = {
      {"a published port", {{"Host", "localhost:49153"}}, 200},
      {"a rebound name", {{"Host", "evil.example"}}, 403},
      {"a foreign page", {{"Origin", "https://evil.example"}}, 403},
  };
  for (const auto& c : cases) {
    auto cli = serve.Client();
    auto r = cli.Get("/health", c.headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
  }
  EXPECT_EQ(serve.Interrupt().exit_code, 0);
}

}  // namespace
}  // namespace cindral::testing
