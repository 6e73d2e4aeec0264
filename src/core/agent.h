// The agent's entry point: runs the start-up sequence and then blocks for ever.
#pragma once

namespace wdl::core {

// Returns the process exit status for the paths that end start-up early.
int runAgent(int argc, char** argv);

}  // namespace wdl::core
