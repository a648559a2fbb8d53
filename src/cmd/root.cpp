/*
 * Prints the version and returns 0 when any argument is exactly "--version"; otherwise reports
 * that no command was given and returns 1.
 */
#include "cmd/root.h"

#include <cstdio>
#include <cstring>

#include "pkg/global/version.h"

namespace cindral::cmd {

int Execute(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("cindral version %s\n", global::kVersion);
      return 0;
    }
  }
  std::fprintf(stderr, "cindral: no command given\n");
  return 1;
}

}  // namespace cindral::cmd
