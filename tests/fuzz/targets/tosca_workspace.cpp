// The Tosca workspace file (".tws") from which the builder takes the
// repository's database type and connection data.
#include "fuzz/fuzz_target.h"
#include "pkg/core/context.h"
#include "pkg/core/models/job_record.h"
#include "pkg/frameworks/tosca/tosca.h"

CINDRAL_FUZZ_TARGET(tosca_workspace) {
  using namespace cindral;
  static const fuzzing::ScratchDir kDir;  // one folder for every input, the file written over
  const fuzzing::ScratchDir& dir = kDir;
  if (!dir.Write("ws/workspace.tws", fuzzing::Text(data, size))) return 0;
  models::BriselYamlConfig cfg;
  cfg.Framework.Name = "tosca";
  models::ToscaArgs args;
  args.Project.User = "u";
  args.DiscoveryObject = "executionList";
  cfg.Framework.ToscaArgs = args;
  fuzzing::QuietLogger logger;
  tosca::toscaFrameWork builder(&cfg.Framework, &logger, dir.path().string(), &cfg);
  (void)builder.Setup(core::Background(), dir.path().string());
  return 0;
}
