/*
 * Compiles what the control API calls on a TLS session, and writeNext, which send starts.
 */
#include "router_session_tls.h"

namespace wdl::sim {

template void RouterSession<TlsStream>::send(std::string text);
template void RouterSession<TlsStream>::drop();
template void RouterSession<TlsStream>::close(uint16_t code, std::string reason);
template void RouterSession<TlsStream>::writeNext();

}  // namespace wdl::sim
