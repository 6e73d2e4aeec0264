#include "core/agent.h"

int main(int argc, char** argv) { return wdl::core::runAgent(argc, argv); }
