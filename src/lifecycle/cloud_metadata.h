// The cloud's instance-metadata service, asked only for this machine's identifier: plain HTTP,
// never through a proxy, 3 s to connect and 15 s for all reading and writing.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "net/http.h"

namespace wdl::lifecycle {

// The clouds' link-local metadata address.
inline constexpr char kDefaultMetadataAddress[] = "http://169.254.169.254";

// The environment variable that overrides the address (for clouds with another address, and for
// tests against a stand-in service).
inline constexpr char kMetadataAddressVariable[] = "WDL_METADATA_ADDRESS";

// The value of WDL_METADATA_ADDRESS when set and non-empty, else the default address.
std::string metadataAddressSetting();

// A GET of a full URL.
using HttpGet = std::function<Result<net::ResponsePtr>(const std::string& url)>;

// The GET used for the metadata service: no proxy, the time-outs above.
HttpGet metadataHttpGet();

}  // namespace wdl::lifecycle
