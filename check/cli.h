// The command ttsprobe-check: options, runs, checks and outputs.
#pragma once

namespace check {

// Runs the command with argv and returns its exit status: 0 when every run
// and check passed, 1 when something failed, 2 when it could not run.
int RunCli(int argc, char **argv);

} // namespace check
