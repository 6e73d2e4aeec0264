// Small string edits shared by the subsystems.
#pragma once

#include <string>
#include <string_view>

namespace wdl {

// Replaces every occurrence of `what` in text with `with`, left to right, never rescanning
// replaced text. An empty `what` changes nothing.
void replaceAll(std::string& text, std::string_view what, std::string_view with);

}  // namespace wdl
