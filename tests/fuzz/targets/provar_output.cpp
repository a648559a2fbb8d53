// What Provar's discovery prints: test files one a line. The first byte picks
// the discovery level (files or folders) and whether browsers multiply the
// tests.
#include "config/config.h"
#include "fuzz/fuzz_target.h"
#include "pkg/core/models/job_record.h"
#include "pkg/testdiscoverer/testdiscoverer.h"
#include "pkg/utils/terminal/terminal.h"

CINDRAL_FUZZ_TARGET(provar_output) {
  using namespace cindral;
  auto [pick, text] = fuzzing::Choice(fuzzing::Text(data, size), 4);
  models::BriselYamlConfig cfg;
  cfg.Framework.Name = "provar";
  models::AdditionalArgs extra;
  extra.DiscoveryLevel = (pick & 1) ? "folder" : "";
  if (pick & 2) extra.Browsers = {{"chrome", "120", {}, {}}, {"firefox", "119", {}, {}}};
  cfg.Framework.AdditionalArgs = extra;
  config::Config settings;
  fuzzing::QuietLogger logger;
  terminal::TerminalHelper th(&logger, /*is_ci=*/true);
  testdiscoverer::testDiscoverer discoverer(&settings, &logger, &th, "/project");
  (void)discoverer.discoveryForProvar(text, cfg);
  return 0;
}
