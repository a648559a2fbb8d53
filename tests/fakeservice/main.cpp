// The stand-in service as a program: prints its port on the first line, then
// serves until SIGINT or SIGTERM.
//   fakeservice [--scenario FILE] [--log FILE] [--https] [--port N] [--cert-out FILE] [--blob-dir DIR]
//               [--tunnel-probe "password=PW ssh22=B ssh443=B ws=B"]
// With --tunnel-probe the SSH stand-ins of the tunnel host run too, and a
// second line tells where: {"ssh22":P,"ssh443":P,"ws":"ws://...","host_key":"SHA256:..."}.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "fakeservice/fakeservice.h"
#include "fakeservice/ssh_standin.h"

int main(int argc, char** argv) {
  cindral::fakeservice::Options options;
  std::string scenario, cert_out, tunnel_probe;
  bool with_tunnel_probe = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--scenario") scenario = value();
    else if (a == "--log") options.log_path = value();
    else if (a == "--blob-dir") options.blob_dir = value();
    else if (a == "--https") options.https = true;
    else if (a == "--port") options.port = std::atoi(value().c_str());
    else if (a == "--cert-out") cert_out = value();
    else if (a == "--tunnel-probe") {
      tunnel_probe = value();
      with_tunnel_probe = true;
    }
    else {
      std::fprintf(stderr, "fakeservice: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  // Block the stop signals before any thread starts, so sigwait alone sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  cindral::fakeservice::FakeService svc(options);
  if (!scenario.empty()) {
    std::ifstream in(scenario);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
      std::fprintf(stderr, "fakeservice: cannot read %s\n", scenario.c_str());
      return 2;
    }
    if (auto err = svc.LoadScenario(text.str(), std::filesystem::path(scenario).parent_path().string()); !err.empty()) {
      std::fprintf(stderr, "fakeservice: %s: %s\n", scenario.c_str(), err.c_str());
      return 2;
    }
  }
  if (!svc.Start()) {
    std::fprintf(stderr, "fakeservice: cannot start\n");
    return 1;
  }
  if (!cert_out.empty()) std::ofstream(cert_out) << svc.CertificatePEM();
  std::unique_ptr<cindral::fakeservice::SSHStandIn> ssh;
  if (with_tunnel_probe) {
    cindral::fakeservice::SSHStandInOptions o;
    if (auto err = cindral::fakeservice::ParseTunnelProbeSpec(tunnel_probe, o); !err.empty()) {
      std::fprintf(stderr, "fakeservice: --tunnel-probe: %s\n", err.c_str());
      return 2;
    }
    o.log = [&svc](const std::string& line) { svc.AppendLogLine(line); };
    ssh = std::make_unique<cindral::fakeservice::SSHStandIn>(std::move(o));
    if (!ssh->Start()) {
      std::fprintf(stderr, "fakeservice: cannot start the SSH stand-ins\n");
      return 1;
    }
  }
  // Both lines in one write, so a reader that sees the first sees the second.
  std::string lines = std::to_string(svc.Port()) + "\n";
  if (ssh) lines += ssh->SummaryJSON() + "\n";
  std::fputs(lines.c_str(), stdout);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  if (ssh) ssh->Stop();
  svc.Stop();
  return 0;
}
