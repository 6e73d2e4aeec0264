// The reply of the tag listing request: a JSON list of {"tags": [{"name": ...}], "links":
// [{"rel": ..., "href": ...}]} entries. Unknown keys are ignored; absent or null fields read as
// empty; a field of another type fails the whole reply.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wdl::tag {

// The names of the tags of every entry whose links are exactly one "resource" link to href, in
// reply order.
Result<std::vector<std::string>> decodeListing(std::string_view text, const std::string& href);

}  // namespace wdl::tag
