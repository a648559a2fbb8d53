// The stand-in tunnel program (support/faketunnel.cpp) as the stand-in service
// serves it: its bytes at the tunnel download link of this system and its
// SHA-256 in a digest file beside them; and a look for its copies still running.
//
//   svc.LoadScenario(testsupport::FakeTunnelScenario());
//   ... the client downloads "MV" and checks it against the digest ...
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/platform_info.h"
#include "support/digest.h"
#include "support/files.h"

#ifndef FAKETUNNEL_BINARY
#error "the stand-in tunnel program is named by FAKETUNNEL_BINARY"
#endif

namespace cindral::testsupport {

inline std::string FakeTunnelBytes() { return ReadFile(FAKETUNNEL_BINARY); }
inline std::string FakeTunnelDigest() { return Sha256Hex(FakeTunnelBytes()); }

// Where the stand-in service sees the download of this system's tunnel program.
inline std::string TunnelDownloadPath() {
  std::string os(platform::OSName());
  return "/tunnel/v3/" + (os == "darwin" ? std::string("mac") : os) + "/" + std::string(platform::ArchName()) + "/MV";
}

// Scenario routes: the download answers the stand-in program's bytes, and the
// download path plus ".sha256" the line "<digest>  MV", with digest in place
// of the true one when given.
inline nlohmann::ordered_json FakeTunnelRoutes(const std::string& digest = "") {
  using nlohmann::ordered_json;
  const std::string path = TunnelDownloadPath();
  ordered_json program = {{"status", 200}, {"body_file", FAKETUNNEL_BINARY}};
  ordered_json sum = {{"status", 200},
                      {"body", (digest.empty() ? FakeTunnelDigest() : digest) + "  MV\n"},
                      {"content_type", "text/plain"}};
  return ordered_json::array({{{"method", "GET"}, {"path", path}, {"replies", {program}}},
                              {{"method", "GET"}, {"path", path + ".sha256"}, {"replies", {sum}}}});
}

// The routes above as a scenario text for FakeService::LoadScenario.
inline std::string FakeTunnelScenario(const std::string& digest = "") {
  return nlohmann::ordered_json{{"routes", FakeTunnelRoutes(digest)}}.dump();
}

// How many processes run the program at path (a copy of the stand-in program).
inline int RunningCopies(const std::filesystem::path& path) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(e.path() / "exe", link_ec) == path) ++n;
  }
  return n;
}

}  // namespace cindral::testsupport
