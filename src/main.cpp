/*
 * Passes the arguments to the command layer and returns its exit status.
 */
#include "cmd/root.h"

int main(int argc, char** argv) { return cindral::cmd::Execute(argc, argv); }
