#include "platform/http/server.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>

#include "platform/host_port.h"
#include "platform/http/query_string.h"
#include "platform/log/logger.h"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

struct Listener::Impl {
  tcp::acceptor acceptor;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

namespace {

// System error texts in the lower-case form operators know from socket tools.
std::string ErrorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string AddressText(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

bool IsTransientAcceptError(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory ||
         ec == errc::connection_aborted || ec == errc::interrupted || ec == errc::protocol_error ||
         ec == errc::operation_would_block || ec == errc::resource_unavailable_try_again;
}

// Splits the request-target into path and query; an absolute-form target ("http://host/p")
// keeps only its path.
bool FillTarget(std::string_view target, Request& request) {
  request.target = std::string(target);
  std::string_view pathAndQuery = target;
  size_t scheme = target.find("://");
  if (scheme != std::string_view::npos && !target.starts_with('/')) {
    size_t slash = target.find_first_of("/?", scheme + 3);
    pathAndQuery = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  }
  size_t question = pathAndQuery.find('?');
  request.path = std::string(pathAndQuery.substr(0, question));
  request.rawQuery = question == std::string_view::npos
                         ? std::string()
                         : std::string(pathAndQuery.substr(question + 1));
  // A malformed percent escape makes the target unreadable, as it would be for any URL parser.
  return UnescapeQueryComponent(request.path).has_value();
}

bhttp::response<bhttp::string_body> PlainError(bhttp::status status, unsigned version) {
  bhttp::response<bhttp::string_body> reply{status, version};
  reply.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  reply.body() = std::to_string(static_cast<unsigned>(status)) + " " +
                 std::string(bhttp::obsolete_reason(status));
  reply.keep_alive(false);
  reply.prepare_payload();
  return reply;
}

bhttp::response<bhttp::string_body> ToWire(Response& response, unsigned version, bool keepAlive,
                                           bool head) {
  bhttp::response<bhttp::string_body> reply;
  reply.version(version);
  reply.result(static_cast<unsigned>(response.status));
  for (const auto& h : response.headers.all()) {
    if (beast::iequals(h.name, "Content-Length") || beast::iequals(h.name, "Connection")) continue;
    reply.insert(h.name, h.value);
  }
  reply.keep_alive(keepAlive);
  reply.content_length(response.body.size());
  // A reply to HEAD announces the length of the body it leaves out.
  if (!head) reply.body() = std::move(response.body);
  return reply;
}

asio::awaitable<void> ServeConnection(tcp::socket socket, const Handler& handler,
                                      ServerLimits limits) {
  beast::flat_buffer buffer;
  // One try around the whole exchange loop: a failed read or write ends the connection, and
  // nothing is read again from a peer that has gone.
  try {
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(limits.headerBytes));
      parser.body_limit(limits.bodyBytes);

      auto [headerError, headerBytes] = co_await bhttp::async_read_header(
          socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
      boost::system::error_code ec = headerError;
      if (!ec && beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> proceed{bhttp::status::continue_,
                                                   parser.get().version()};
        co_await bhttp::async_write(socket, proceed, asio::use_awaitable);
      }
      if (!ec) {
        auto [bodyError, bodyBytes] =
            co_await bhttp::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
        ec = bodyError;
      }
      if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) break;
      if (ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
        bhttp::status status = ec == bhttp::error::header_limit
                                   ? bhttp::status::request_header_fields_too_large
                               : ec == bhttp::error::body_limit ? bhttp::status::payload_too_large
                                                                : bhttp::status::bad_request;
        auto reply = PlainError(status, 11);
        co_await bhttp::async_write(socket, reply, asio::use_awaitable);
        break;
      }
      if (ec) break;  // the connection failed

      auto& message = parser.get();
      Request request;
      request.method = std::string(message.method_string());
      bool validTarget = FillTarget(message.target(), request);
      for (const auto& field : message) request.headers.add(field.name_string(), field.value());
      request.body = std::move(message.body());
      bool keepAlive = message.keep_alive();
      unsigned version = message.version();

      if (!validTarget) {
        auto reply = PlainError(bhttp::status::bad_request, version);
        co_await bhttp::async_write(socket, reply, asio::use_awaitable);
        break;
      }

      Response response;
      co_await handler(request, response);
      auto reply = ToWire(response, version, keepAlive, request.method == "HEAD");
      co_await bhttp::async_write(socket, reply, asio::use_awaitable);
      if (!keepAlive) break;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  } catch (const boost::system::system_error&) {
    // The peer went away while we were writing; nothing to answer.
  } catch (const std::exception& e) {
    log::Error("HTTP connection failed", {log::F("error", e.what())});
  }
}

asio::awaitable<Result<void>> AcceptLoop(tcp::acceptor& acceptor,
                                         const std::vector<asio::io_context*>& contexts,
                                         const Handler& handler, ServerLimits limits) {
  using namespace std::chrono_literals;
  std::chrono::milliseconds pause{0};
  size_t next = 0;
  for (;;) {
    // The socket belongs to the context that will serve it, in turn.
    asio::io_context& context = *contexts[next++ % contexts.size()];
    auto [ec, socket] =
        co_await acceptor.async_accept(context, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!IsTransientAcceptError(ec)) co_return Fail("accept tcp: " + ErrorText(ec));
      pause = std::clamp(pause * 2, 5ms, std::chrono::milliseconds(1s));
      log::Error("HTTP server: accept failed; retrying",
                 {log::F("error", ErrorText(ec)),
                  log::F("retryIn", log::DurationText(std::chrono::nanoseconds(pause).count()))});
      asio::steady_timer timer(acceptor.get_executor(), pause);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    pause = std::chrono::milliseconds(0);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(context, ServeConnection(std::move(socket), handler, limits), asio::detached);
  }
}

}  // namespace

Result<Listener> Listener::Listen(boost::asio::io_context& io, std::string_view hostPort) {
  std::string prefix = "listen tcp " + std::string(hostPort) + ": ";
  auto split = SplitHostPort(hostPort);
  if (!split) return Fail("listen tcp: " + split.error().message);
  char* end = nullptr;
  unsigned long port = std::strtoul(split->port.c_str(), &end, 10);
  if (split->port.empty() || *end != '\0' || port > 65535) {
    return Fail(prefix + "address " + split->port + ": invalid port");
  }

  boost::system::error_code ec;
  tcp::endpoint endpoint(tcp::v6(), static_cast<unsigned short>(port));
  // "All local addresses": one IPv6 wildcard socket that takes IPv4 too, as the empty host.
  const bool wildcard = split->host.empty() || split->host == "0.0.0.0";
  if (!wildcard) {
    tcp::resolver resolver(io);
    auto results = resolver.resolve(split->host, split->port,
                                    tcp::resolver::numeric_service | tcp::resolver::passive, ec);
    if (ec || results.empty()) return Fail(prefix + "lookup " + split->host + ": " + ErrorText(ec));
    endpoint = results.begin()->endpoint();
  }

  auto impl = std::make_unique<Impl>(Impl{tcp::acceptor(io)});
  auto& acceptor = impl->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec && wildcard) {
    // No IPv6 on this machine: every local IPv4 address is what "all addresses" can mean.
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return Fail(prefix + "socket: " + ErrorText(ec));
  if (endpoint.address().is_v6()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return Fail(prefix + "bind: " + ErrorText(ec));
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return Fail(prefix + "listen: " + ErrorText(ec));
  }
  return Listener(std::move(impl));
}

std::string Listener::LocalAddress() const {
  boost::system::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  if (ec) return {};
  return AddressText(endpoint);
}

Server::Server(std::vector<boost::asio::io_context*> contexts, Handler handler, ServerLimits limits)
    : contexts_(std::move(contexts)), handler_(std::move(handler)), limits_(limits) {}

Result<void> Server::Serve(Listener& listener) {
  auto& acceptor = listener.impl_->acceptor;
  auto done = asio::co_spawn(acceptor.get_executor(),
                             AcceptLoop(acceptor, contexts_, handler_, limits_), asio::use_future);
  try {
    return done.get();
  } catch (const std::exception& e) {
    return Fail(std::string("serve: ") + e.what());
  }
}

}  // namespace platform::http
