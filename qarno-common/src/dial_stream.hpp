#pragma once
// The streams inside a dialled Connection (dial.hpp). Beast-heavy: include
// it only from the .cpp files that read and write them.

#include "qarno-common/src/dial.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <variant>

namespace qarno::common::net {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

struct Connection::Streams {
  // Exactly one: PlainStream for http:// and ws://, TlsStream otherwise.
  std::variant<PlainStream, TlsStream> stream;
};

}  // namespace qarno::common::net
