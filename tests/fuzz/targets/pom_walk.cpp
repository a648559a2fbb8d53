// A small project walk: up to five documents cut at separator lines, written
// to a scratch folder as the root ("proj/pom.xml"), its parent ("pom.xml",
// the default relative path), a module ("proj/m/pom.xml") and two documents
// of the local repository (g:a:1 and g:p:1), which HOME's Maven settings
// point at. Offline, so nothing is fetched.
#include <array>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "depparser/java/pom/pom.h"
#include "fuzz/fuzz_target.h"

namespace cindral::fuzzing::pom_walk {

// Puts HOME (and no MAVEN_HOME) in place for one walk, then restores them.
class HomeFor {
 public:
  explicit HomeFor(const std::string& home) {
    for (auto& [name, old] : saved_) {
      if (const char* v = std::getenv(name)) old = v;
    }
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("MAVEN_HOME");
  }
  ~HomeFor() {
    for (auto& [name, old] : saved_) {
      if (old) ::setenv(name, old->c_str(), 1);
      else ::unsetenv(name);
    }
  }
  HomeFor(const HomeFor&) = delete;
  HomeFor& operator=(const HomeFor&) = delete;

 private:
  std::array<std::pair<const char*, std::optional<std::string>>, 2> saved_{
      {{"HOME", std::nullopt}, {"MAVEN_HOME", std::nullopt}}};
};

}  // namespace cindral::fuzzing::pom_walk

CINDRAL_FUZZ_TARGET(pom_walk) {
  using namespace cindral;
  using namespace cindral::depparser::java::pom;
  const auto docs = fuzzing::SplitDocuments(fuzzing::Text(data, size), 5);
  // One folder for every input (writing a fresh tree each time is most of
  // the work); each document missing from an input is removed.
  static const fuzzing::ScratchDir kDir;
  static const bool kSettings = kDir.Write("home/.m2/settings.xml", "<settings><localRepository>" +
                                                                         (kDir.path() / "repo").string() +
                                                                         "</localRepository></settings>");
  if (!kSettings) return 0;
  static constexpr std::array<const char*, 5> kFiles = {"proj/pom.xml", "pom.xml", "proj/m/pom.xml",
                                                        "repo/g/a/1/a-1.pom", "repo/g/p/1/p-1.pom"};
  for (std::size_t i = 0; i < kFiles.size(); ++i) {
    std::error_code ec;
    if (i < docs.size()) kDir.Write(kFiles[i], docs[i]);
    else std::filesystem::remove(kDir.path() / kFiles[i], ec);
  }

  fuzzing::pom_walk::HomeFor home((kDir.path() / "home").string());
  auto reader = newPomParser((kDir.path() / "proj/pom.xml").string(), {WithOffline(true)});
  std::istringstream in{std::string(docs[0])};
  (void)reader->Parse(in);
  return 0;
}
