// ttsprobe-check: run, time and judge a speech library (check/cli.h).
#include "cli.h"

int main(int argc, char **argv) { return check::RunCli(argc, argv); }
