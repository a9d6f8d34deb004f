// One accepted connection of the HTTP server, served request after request until either side
// ends it or one of the server's time-outs does.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/http/server.h"
#include "platform/http/types.h"

namespace platform::http {

// Reads each request whole (header, then body), within the limits' sizes and times, hands it to
// `handler` and writes the reply. A request refused for its size, count or framing gets a
// text/plain "<code> <reason>" reply and the connection is closed; a time-out closes it without
// a reply. While the handler runs no time-out applies: the handler bounds its own work.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                                             const Handler& handler, const ServerLimits& limits);

}  // namespace platform::http
