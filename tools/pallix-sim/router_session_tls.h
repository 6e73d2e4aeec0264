// The router session over TLS is compiled in four files, its start (router_session_tls.cc), the
// handshake (router_session_tls_accept.cc), the reads (router_session_tls_read.cc) and the writes
// (router_session_tls_write.cc): in one file it took over a minute to compile. Each of them
// includes this header and compiles only the member functions it names.
#pragma once

#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "http_session.h"
#include "router_connection_impl.h"

namespace wdl::sim {

extern template boost::asio::awaitable<void> RouterSession<TlsStream>::run(HttpRequest req);
extern template boost::asio::awaitable<bool> RouterSession<TlsStream>::accept(HttpRequest req);
extern template boost::asio::awaitable<void> RouterSession<TlsStream>::readAll();
extern template void RouterSession<TlsStream>::send(std::string text);
extern template void RouterSession<TlsStream>::drop();
extern template void RouterSession<TlsStream>::close(uint16_t code, std::string reason);
extern template void RouterSession<TlsStream>::writeNext();

}  // namespace wdl::sim
