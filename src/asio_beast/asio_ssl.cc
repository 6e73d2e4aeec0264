// The one compiled copy of the TLS streams of Boost.Asio.
#include <boost/asio/ssl/impl/src.hpp>
