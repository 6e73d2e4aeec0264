/*
 * Builds WMI query text from its parts.
 */
#include "os/wmi.h"

namespace wdl::os {

std::string wmiQueryText(std::string_view className, const std::vector<std::string>& properties,
                         std::string_view filter) {
  std::string text = "SELECT ";
  for (size_t i = 0; i < properties.size(); ++i) {
    if (i > 0) text += ", ";
    text += properties[i];
  }
  text += " FROM ";
  text += className;
  // Only a space is added, so the filter must bring its own keyword, as in "WHERE Size > 0".
  if (!filter.empty()) {
    text += ' ';
    text += filter;
  }
  return text;
}

}  // namespace wdl::os
