// The version of the agent protocol this agent speaks: sent with token requests, declarations and
// router replies.
#pragma once

namespace wdl::pxclient {

inline constexpr int kProtocolVersion = 24;

}  // namespace wdl::pxclient
