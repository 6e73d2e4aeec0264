// gzip decompression of bodies that servers send compressed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wdl::net {

// Decompresses a gzip stream (one or more members), keeping at most `limit` bytes of output:
// output beyond the limit is dropped without error. Fails on input that is not gzip ("gzip:
// invalid header"), that ends early ("unexpected EOF") or that is corrupt.
Result<std::string> gunzipLimited(std::string_view data, size_t limit);

}  // namespace wdl::net
