// Conversions in processes of their own (synth_tool.cpp), where the engine
// starts from its initial state and the library reads the environment
// given here: the only way to get the engine's output for a text
// independent of what came before, or the library under a fault rule or
// service profile of the test's choice.
#pragma once

#include "client.h"

#include <filesystem>
#include <string>

// A path in the temporary folder, private to this process by name.
std::filesystem::path scratchFile(const std::string &name);

// One conversion by ttsclient_synth. `env` goes before the command, e.g.
// "TTSCLIENT_SERVICE=block=100 "; TTSCLIENT_FAULTS and TTSCLIENT_SERVICE
// are unset unless `env` sets them. code is -1 when the tool failed.
Synthesis freshSynthesis(const std::string &params, const std::string &text, int pollMs = 10,
                         const std::string &env = "");
