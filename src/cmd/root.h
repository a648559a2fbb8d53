// The command tree's entry: runs the command line and turns the returned error
// into the process exit code.
#pragma once

namespace cindral::cmd {

int Execute(int argc, char** argv);

}  // namespace cindral::cmd
