#include "cmd/localapi_components.h"

#include "cmd/unavailable.h"

namespace cindral::cmd {

server::Components LocalAPIComponents(config::Config&, lumber::Logger&) {
  server::Components c;
  c.FindEnv = UnavailableEnvScan();
  return c;
}

}  // namespace cindral::cmd
