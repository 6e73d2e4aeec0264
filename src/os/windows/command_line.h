// Command lines for CreateProcessW and a service's image path, in the form the C runtime's parser
// (CommandLineToArgvW) splits back into the same arguments.
#pragma once

#include <string>
#include <vector>

namespace wdl::os::windows {

// Each argument quoted where needed (spaces, tabs, quotes, or empty), separated by spaces.
std::wstring commandLine(const std::vector<std::wstring>& args);

}  // namespace wdl::os::windows
