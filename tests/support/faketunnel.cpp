// A stand-in for the tunnel program "MV" in tests, served by the stand-in
// service at the tunnel download link (support/faketunnel.h). Each call
// appends one record to $FAKETOOL_LOG in the format of support/faketool
// under the name "MV", with the executable of the process that started it
// (read back with testsupport::FakeTools::Calls()).
//
// With "--version" it prints $FAKETUNNEL_VERSION ("v1.2.3" when unset).
// Otherwise it is tunnel copy i, i read from its "--logFile" name
// ("<name>-<i>.log"), and acts by entry i of the comma list $FAKETUNNEL_MODE
// ("ok" when there is none):
//   ok         calls its "--cinCallbackURL", then serves DELETE /api/v1.0/stop
//              on 127.0.0.1 at its "--infoAPIPort", answering
//              $FAKETUNNEL_STOP_REPLY ({"status":"Success"} when unset),
//              records "stop" and exits 0
//   twice      calls back twice, then as "ok"
//   fail       exits 3 as soon as the copies numbered below it have recorded
//              their start (so its failure, which ends the start, never
//              stops an earlier copy before the test can see it was run)
//   quiet      exits 0 at once, without calling back
//   late-fail  calls back, exits 3 after 200 ms
//   deaf       ignores SIGTERM, never calls back nor listens, and runs until
//              it is killed
//   silent     a hung copy: listens on its "--infoAPIPort" but never answers
//              there, records "silent" once it listens, never calls back,
//              ignores SIGTERM and runs until it is killed
// A copy prints "MV copy <i>: <mode>" to its standard output first.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::string ParentExecutable() {
  char buf[4096];
  std::string link = "/proc/" + std::to_string(::getppid()) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void Record(const std::string& name, const std::vector<std::string>& args) {
  const char* log = std::getenv("FAKETOOL_LOG");
  if (!log || !*log) return;
  std::string record = name;
  for (const auto& a : args) record += "\037" + a;
  char cwd[4096];
  record += std::string("\036") + (::getcwd(cwd, sizeof cwd) ? cwd : "") + "\036" + ParentExecutable() + "\035\n";
  // One write, so records of copies running at once never interleave.
  int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t written = ::write(fd, record.data(), record.size());
  (void)written;
  ::close(fd);
}

// The value after option, or "".
std::string Option(const std::vector<std::string>& args, std::string_view option) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == option) return args[i + 1];
  }
  return "";
}

// The copy number of a log file named "<name>-<i>.log"; 0 when there is none.
int CopyNumber(const std::string& log_file) {
  size_t dash = log_file.rfind('-');
  if (dash == std::string::npos) return 0;
  return std::atoi(log_file.c_str() + dash + 1);
}

// True when every copy numbered below copy has recorded its start in
// $FAKETOOL_LOG (or there is no log to look at).
bool EarlierCopiesRecorded(int copy) {
  const char* log = std::getenv("FAKETOOL_LOG");
  if (!log || !*log) return true;
  std::ifstream in(log, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  constexpr std::string_view kLogFile = "\037--logFile\037";
  std::set<int> seen;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\035\n", start)) != std::string::npos; start = end + 2) {
    const std::string_view record(text.data() + start, end - start);
    if (record.rfind("MV\037", 0) != 0) continue;
    std::size_t at = record.find(kLogFile);
    if (at == std::string_view::npos) continue;
    at += kLogFile.size();
    seen.insert(CopyNumber(std::string(record.substr(at, record.find_first_of("\037\036", at) - at))));
  }
  for (int i = 1; i < copy; ++i) {
    if (!seen.contains(i)) return false;
  }
  return true;
}

// Entry index (from 1) of the comma list $FAKETUNNEL_MODE, "ok" when missing.
std::string Mode(int index) {
  const char* list = std::getenv("FAKETUNNEL_MODE");
  std::string text = list ? list : "";
  size_t start = 0;
  for (int i = 1; i < index; ++i) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) return "ok";
    start = comma + 1;
  }
  std::string mode = text.substr(start, text.find(',', start) - start);
  return mode.empty() ? "ok" : mode;
}

// A GET to an "http://host:port/path" address; the reply does not matter.
void CallBack(const std::string& url) {
  constexpr std::string_view kScheme = "http://";
  if (url.rfind(kScheme, 0) != 0) return;
  size_t slash = url.find('/', kScheme.size());
  std::string origin = url.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : url.substr(slash);
  httplib::Client client(origin);
  client.Get(path);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Record("MV", args);
  for (const auto& a : args) {
    if (a == "--version") {
      const char* version = std::getenv("FAKETUNNEL_VERSION");
      std::printf("%s\n", version ? version : "v1.2.3");
      return 0;
    }
  }
  // A copy nobody stops must not outlive a broken test for long.
  ::alarm(600);

  const int copy = CopyNumber(Option(args, "--logFile"));
  const std::string mode = Mode(copy);
  std::printf("MV copy %d: %s\n", copy, mode.c_str());
  std::fflush(stdout);
  if (mode == "fail") {
    // Bounded: an earlier copy may never come, when the start ends before its turn.
    for (int i = 0; i < 2000 && !EarlierCopiesRecorded(copy); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 3;
  }
  if (mode == "quiet") return 0;
  if (mode == "deaf") {
    std::signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
  }
  if (mode == "silent") {
    std::signal(SIGTERM, SIG_IGN);
    // Connections complete in the backlog and their requests are never read.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(Option(args, "--infoAPIPort").c_str())));
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) return 4;
    Record("silent", {std::to_string(copy)});
    for (;;) ::pause();
  }

  const std::string callback = Option(args, "--cinCallbackURL");
  if (mode == "late-fail") {
    CallBack(callback);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return 3;
  }

  // Listening before the callback, so a stop sent once all copies are up finds us.
  httplib::Server server;
  server.set_keep_alive_max_count(1);
  const char* reply = std::getenv("FAKETUNNEL_STOP_REPLY");
  const std::string body = reply ? reply : R"({"status":"Success"})";
  server.Delete("/api/v1.0/stop", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
    Record("stop", {std::to_string(copy)});
    server.stop();
  });
  if (!server.bind_to_port("127.0.0.1", std::atoi(Option(args, "--infoAPIPort").c_str()))) return 4;
  CallBack(callback);
  if (mode == "twice") CallBack(callback);
  server.listen_after_bind();
  return 0;
}
