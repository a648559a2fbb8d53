// The proxy that a local API request names ("localHTTPProxy") through
// `cindral serve`, with stand-in HTTP proxies on loopback: two analyses side
// by side, each naming its own proxy or one naming none, reach only their own
// way out, and their children see the proxy of their request; an analysis or
// a discovery (of version 2 too, with its test-list API) leaves the server's
// environment as it started, so a later request that names no proxy (GET
// /v1/env) goes the server's own way and its child sees the server's own
// variables.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "serve_support.h"
#include "support/faketool.h"
#include "support/files.h"
#include "support/slow_build.h"
#include "support/wait.h"

namespace cindral::testing {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

constexpr const char* kVerifyURLs = "/reception/api/verifyURLs";
// The member of a check that goes to the stand-in service itself.
constexpr const char* kDirect = "direct";
// The server's own proxy variables: "https_proxy" alone, which no transfer
// takes (the stand-in speaks plain http) and nothing listens behind.
constexpr const char* kStartUpProxy = "http://127.0.0.1:9";
// What a child of the server's own settings records (see Record).
const std::string kStartUpLine = std::string("-|") + kStartUpProxy + "|-|-";

// What a child records when its four proxy variables are all proxy.
std::string LineOf(const std::string& proxy) { return proxy + "|" + proxy + "|" + proxy + "|" + proxy; }

// Shell code that appends the variables of names as the tool sees them
// ("-": unset), split by "|", to file in the tools' folder.
std::string Record(const std::string& file, const std::vector<std::string>& names) {
  std::string format, values;
  for (const auto& name : names) {
    format += format.empty() ? "%s" : "|%s";
    values += " \"${" + name + "--}\"";
  }
  return "printf '" + format + "\\n'" + values + " >>\"$FAKETOOL_DIR/" + file + "\"\n";
}
const std::vector<std::string> kProxyNames = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"};
// The children of a request record its proxy variables.
const std::string kRecordRequest = Record("request.env", kProxyNames);

// The host that a URL check answered through member names.
std::string HostOf(const std::string& member) { return "via-" + member + ".example"; }

// Answers the URL checks of the analyses of one case, each check reaching a
// member: a stand-in proxy, or the stand-in service for a check that goes
// direct. A check waits until every member has been asked once, so the
// analyses run side by side; the first check a member gets fails, so its
// analysis asks again once the other has begun; later ones name the member
// as the URL's host, which the analysis' reply lists.
class CheckDesk {
 public:
  explicit CheckDesk(std::set<std::string> members) : members_(std::move(members)) {}

  std::pair<int, std::string> Answer(const std::string& member) {
    std::unique_lock lock(mu_);
    const int nth = ++asked_[member];
    cv_.notify_all();
    cv_.wait_for(lock, testsupport::Widened(std::chrono::seconds(30)), [&] {
      return std::all_of(members_.begin(), members_.end(), [&](const std::string& m) { return asked_.contains(m); });
    });
    if (nth == 1) return {503, "{}"};
    return {200, R"({"status":"success","data":{"analyzed":[{"url":"x","hostName":")" + HostOf(member) +
                     R"(","isPrivate":true,"isInAccessible":false}]}})"};
  }
  bool Asked(const std::string& member) const {
    std::lock_guard lock(mu_);
    return asked_.contains(member);
  }

 private:
  const std::set<std::string> members_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> asked_;
};

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void LimitReads(int fd) {
  timeval limit{static_cast<time_t>(testsupport::Widened(std::chrono::seconds(60)).count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// A small HTTP proxy on loopback, one request per connection. A URL check
// goes to the desk when there is one; any other request is forwarded to its
// loopback target with "X-Via" naming the proxy, and the reply relayed.
class StandInProxy {
 public:
  StandInProxy(std::string name, CheckDesk* desk) : name_(std::move(name)), desk_(desk) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = testsupport::Loopback(0);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::jthread([this](std::stop_token stop) { Accept(stop); });
  }
  ~StandInProxy() {
    acceptor_ = {};  // joins
    std::vector<std::jthread> handlers;
    {
      std::lock_guard lock(mu_);
      handlers.swap(handlers_);
    }
    handlers.clear();  // joins
    if (fd_ >= 0) ::close(fd_);
  }
  StandInProxy(const StandInProxy&) = delete;
  StandInProxy& operator=(const StandInProxy&) = delete;

  bool Listening() const { return port_ != 0; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request targets it got, in the order they came.
  std::vector<std::string> Targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  void Accept(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      handlers_.emplace_back([this, c] {
        Handle(c);
        ::close(c);
      });
    }
  }

  void Handle(int c) {
    LimitReads(c);
    std::string in;
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore(c, in) || in.size() > (1u << 20)) return;
    }
    head_end += 4;
    std::istringstream head(in.substr(0, head_end));
    std::string method, target, line;
    head >> method >> target;
    std::getline(head, line);  // the rest of the request line
    std::size_t length = 0;
    std::string headers;
    while (std::getline(head, line) && line != "\r") {
      std::string name = line.substr(0, line.find(':'));
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
      if (name == "content-length") length = std::stoul(line.substr(line.find(':') + 1));
      if (name != "connection" && name != "proxy-connection") headers += line + "\n";
    }
    while (in.size() < head_end + length) {
      if (!ReadMore(c, in)) return;
    }
    {
      std::lock_guard lock(mu_);
      targets_.push_back(target);
    }
    if (desk_ && target.find(kVerifyURLs) != std::string::npos) {
      auto [status, body] = desk_->Answer(name_);
      SendAll(c, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      return;
    }
    Forward(c, method + " ", target, headers, in.substr(head_end));
  }

  // Only loopback targets ("http://127.0.0.1:PORT/path"), asked in origin form.
  void Forward(int c, const std::string& method, const std::string& target, const std::string& headers,
               const std::string& body) {
    const std::string prefix = "http://127.0.0.1:";
    const std::size_t slash = target.find('/', prefix.size());
    const int up = target.starts_with(prefix) && slash != std::string::npos
                       ? testsupport::ConnectLoopback(std::stoi(target.substr(prefix.size(), slash - prefix.size())))
                       : -1;
    if (up < 0) {
      SendAll(c, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    LimitReads(up);
    if (SendAll(up, method + target.substr(slash) + " HTTP/1.1\r\n" + headers + "X-Via: " + name_ +
                        "\r\nConnection: close\r\n\r\n" + body)) {
      char buf[16384];
      for (ssize_t n; (n = ::read(up, buf, sizeof buf)) > 0;) {
        if (!SendAll(c, std::string_view(buf, static_cast<std::size_t>(n)))) break;
      }
    }
    ::close(up);
  }

  static bool ReadMore(int fd, std::string& in) {
    char buf[16384];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  const std::string name_;
  CheckDesk* const desk_;
  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  std::vector<std::jthread> handlers_;
  std::jthread acceptor_;
};

struct Reply {
  int status = 0;  // 0: no reply
  std::string body;
};

class RequestProxyTest : public ServeTestBase {
 protected:
  void SetUp() override {
    ServeTestBase::SetUp();
    // The engine that GET /v1/env's scan runs (placed in each project).
    svc_.Set("GET", "/tovald/v1.0/asset-version/taskwell-java",
             fakeservice::Reply(200, R"({"name":"taskwell-java","min":"1.0.0","max":"3.0.0"})"));
    // Every child of a request records its proxy variables; the scan of GET
    // /v1/env apart, with the test-list address too.
    std::vector<std::string> scanned = kProxyNames;
    scanned.push_back("ENDPOINT_POST_TEST_LIST");
    tools_.Add("node", kRecordRequest + "printf 'v20.11.1\\n'");
    tools_.Add("yarn", kRecordRequest + "printf '4.1.0\\n'");
    tools_.Add("mvn", kRecordRequest +
                          "case \"$1\" in\n"
                          "  -v) printf 'Apache Maven 3.9.6 (abc)\\n';;\n"
                          "  clean) mkdir -p target && : > target/app-jar-with-dependencies.jar"
                          " && : > target/app-tests.jar;;\n"
                          "  help:effective-settings) exit 1;;\n"
                          "  test) curl -s -o /dev/null --data '{\"discoveredItems\":[\"com.shop.CartTest#adds\"]}'"
                          " \"$ENDPOINT_POST_TEST_LIST\";;\n"
                          "esac");
    tools_.Add("java", "case \"$3\" in\n"
                       "  -parse) " + kRecordRequest +
                           "    out=\"${4#--output-file=}\"; mkdir -p \"${out%/*}\" && cp '" +
                           (fs::path(CINDRAL_FIXTURES) / "discovery" / "v3_engine" / "output.json").string() +
                           "' \"$out\";;\n"
                           "  -scan) " + Record("scan.env", scanned) +
                           "    printf '{\"envVars\":[],\"propertyVars\":[]}' > \"$5\";;\n"
                           "esac");
  }

  // A JavaScript project with one URL to check, and the engine of the scan.
  static void NodeProject(const fs::path& dir) {
    WriteFile(dir / "package.json", R"({"name":"x","devDependencies":{"cypress":"13.6.0"}})");
    WriteFile(dir / "yarn.lock", "# yarn lockfile v1\n");
    WriteFile(dir / "src/links.js", "const u1 = \"http://host1.example/page\";\n");
    WriteFile(dir / "taskwell-java-3.0.0.jar", "PK engine");
  }

  // serve in dir with the server's own proxy variables.
  std::unique_ptr<ServeProcess> Serve(const fs::path& dir) {
    ServeOptions opts;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                             "NO_PROXY", "ENDPOINT_POST_TEST_LIST"}) {
      opts.env[std::string(name) + "!"] = "";
    }
    opts.env["https_proxy"] = kStartUpProxy;
    return std::make_unique<ServeProcess>(svc_, dir, home(), opts);
  }

  static Reply Send(ServeProcess& serve, const std::string& method, const std::string& path,
                    const std::string& body = "") {
    auto client = serve.Client();
    client.set_read_timeout(static_cast<time_t>(testsupport::Widened(std::chrono::seconds(120)).count()), 0);
    auto r = method == "GET" ? client.Get(path.c_str()) : client.Post(path.c_str(), body, "application/json");
    return r ? Reply{r->status, r->body} : Reply{};
  }

  // The lines the children recorded in file (see Record).
  std::vector<std::string> Recorded(const std::string& file) const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(tools_.Fragments() / file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void Forget(const std::string& file) const { fs::remove(tools_.Fragments() / file); }

  // The "X-Via" of each request the stand-in got since its log was cleared.
  std::vector<std::string> ViaOfRequests() const {
    std::vector<std::string> out;
    for (const auto& r : svc_.Requests()) out.push_back(r.method + " " + r.path + " via '" + r.Header("X-Via") + "'");
    return out;
  }

  testsupport::FakeTools tools_;
};

TEST_F(RequestProxyTest, SideBySideAnalysesEachGoTheirOwnWay) {
  NodeProject(project());
  auto serve = Serve(project());
  ASSERT_TRUE(serve->WaitReady()) << serve->Child().OutputSoFar();

  struct Case {
    const char* name;
    std::string first, second;  // members; kDirect names no proxy
  };
  const Case cases[] = {{"two proxies", "a", "b"}, {"no proxy beside one", kDirect, "a"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto desk = std::make_shared<CheckDesk>(std::set<std::string>{c.first, c.second});
    svc_.Handle("GET", kVerifyURLs, [desk](const fakeservice::RecordedRequest&) {
      auto [status, body] = desk->Answer(kDirect);
      return fakeservice::Reply(status, body);
    });
    std::map<std::string, std::unique_ptr<StandInProxy>> proxies;
    for (const auto& m : {c.first, c.second}) {
      if (m == kDirect) continue;
      proxies[m] = std::make_unique<StandInProxy>(m, desk.get());
      ASSERT_TRUE(proxies[m]->Listening());
    }
    auto body = [&](const std::string& m) {
      return m == kDirect ? std::string("{}") : R"({"localHTTPProxy":")" + proxies[m]->URL() + R"("})";
    };
    auto childLine = [&](const std::string& m) { return m == kDirect ? kStartUpLine : LineOf(proxies[m]->URL()); };
    Forget("request.env");

    // The second request starts once the first one's check is under way.
    Reply first, second;
    {
      std::jthread firstTask([&] { first = Send(*serve, "POST", "/v1/analyze", body(c.first)); });
      ASSERT_TRUE(testsupport::WaitUntil([&] { return desk->Asked(c.first); }, std::chrono::seconds(60)));
      second = Send(*serve, "POST", "/v1/analyze", body(c.second));
    }
    for (const auto& [member, reply] : {std::pair(c.first, first), std::pair(c.second, second)}) {
      ASSERT_EQ(reply.status, 200) << member << ": " << reply.body;
      EXPECT_EQ(nlohmann::json::parse(reply.body)["data"]["privateEndpoints"],
                nlohmann::json::array({HostOf(member)}))
          << "the analysis that went " << member << " got its checks answered elsewhere: " << reply.body;
    }
    for (const auto& [member, proxy] : proxies) {
      for (const auto& target : proxy->Targets()) EXPECT_NE(target.find(kVerifyURLs), std::string::npos) << target;
    }
    const auto lines = Recorded("request.env");
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
              (std::set<std::string>{childLine(c.first), childLine(c.second)}))
        << "each analysis' children see its proxy";
  }
  EXPECT_EQ(serve->Interrupt().exit_code, 0);
}

// The environment of the server stays as it started: after each request
// that names a proxy (a discovery of version 2 also starting its test-list
// API), one that names none goes the server's own way.
TEST_F(RequestProxyTest, RequestsLeaveTheServersEnvironmentAsItStarted) {
  const fs::path cases_dir = fs::path(CINDRAL_FIXTURES) / "discovery";
  ASSERT_EQ(svc_.LoadScenario(ReadFile(cases_dir / "maven_v2" / "scenario.json"), (cases_dir / "maven_v2").string()),
            "");
  svc_.Set("GET", "/tovald/v1.0/project/p1",
           fakeservice::Reply(200, R"({"status":"success","data":{"id":"p1","name":"Shop","type":"custom"}})"));
  svc_.Set("GET", "/tovald/v1.0/asset-version/taskwell-java-8",
           fakeservice::Reply(200, R"({"name":"taskwell-java-8","min":"1.0.0","max":"2.1.0"})"));
  svc_.Set("GET", "/cindral/java-runner/v2.0/taskwell-java-8-2.1.0.jar", fakeservice::Reply(200, "PK engine"));
  svc_.Set("GET", kVerifyURLs, fakeservice::Reply(200, R"({"status":"success","data":{"analyzed":[]}})"));

  auto mavenProject = [&](const fs::path& dir) {
    fs::create_directories(dir);
    fs::copy_file(cases_dir / "v3_maven" / "pom.xml", dir / "pom.xml");
    WriteFile(dir / "taskwell-java-3.0.0.jar", "PK engine");
  };
  auto discoverBody = [](const std::string& framework, const std::string& proxy) {
    return R"({"yamlConfig":{"version":"0.3","project":{"id":"p1"},"autosplit":true,)"
           R"("runtime":[{"language":"Java","version":"1.8"}],"framework":{"name":")" +
           framework + R"("},"localHTTPProxy":")" + proxy + R"("},"localEnv":{}})";
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> project;
    std::string path;
    std::function<std::string(const std::string& proxy)> body;
    std::string expected;  // a part of the reply
  };
  const Case cases[] = {
      {"analyze", NodeProject, "/v1/analyze",
       [](const std::string& proxy) { return R"({"localHTTPProxy":")" + proxy + R"("})"; }, R"("language":"JavaScript")"},
      {"discover", mavenProject, "/v1/discover",
       [&](const std::string& proxy) { return discoverBody("maven/junit5", proxy); }, R"("status":"success")"},
      {"discover with version 2", mavenProject, "/v1/discover?v2=true",
       [&](const std::string& proxy) { return discoverBody("maven/testng", proxy); }, R"(suiteMethod.name = \"adds\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp_.path() / c.name;
    c.project(dir);
    StandInProxy proxy("p", nullptr);
    ASSERT_TRUE(proxy.Listening());
    auto serve = Serve(dir);
    ASSERT_TRUE(serve->WaitReady()) << serve->Child().OutputSoFar();
    Forget("request.env");
    Forget("scan.env");

    svc_.ClearLog();
    Reply r = Send(*serve, "POST", c.path, c.body(proxy.URL()));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(c.expected), std::string::npos) << r.body;
    const auto via = ViaOfRequests();
    EXPECT_FALSE(via.empty());
    for (const auto& v : via) EXPECT_TRUE(v.ends_with("via 'p'")) << v << ": a transfer of the request";
    const auto lines = Recorded("request.env");
    EXPECT_FALSE(lines.empty());
    for (const auto& line : lines) EXPECT_EQ(line, LineOf(proxy.URL())) << "a child of the request";

    svc_.ClearLog();
    r = Send(*serve, "GET", "/v1/env");
    ASSERT_EQ(r.status, 200) << r.body;
    for (const auto& v : ViaOfRequests()) EXPECT_TRUE(v.ends_with("via ''")) << v << ": the server's own settings";
    EXPECT_EQ(Recorded("scan.env"), std::vector<std::string>{kStartUpLine + "|-"})
        << "the scan sees the server's own variables";
    EXPECT_EQ(serve->Interrupt().exit_code, 0);
  }
}

}  // namespace
}  // namespace cindral::testing
