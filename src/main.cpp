/*
 * Bounds the allocator, then runs the agent, whose result becomes the exit code.
 */
#include "core/agent.h"
#include "os/process_memory.h"

int main(int argc, char** argv) {
  wdl::os::boundAllocator();  // before any thread
  return wdl::core::runAgent(argc, argv);
}
