#include "platform/http/server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>

#include "platform/host_port.h"
#include "platform/http/connection.h"
#include "platform/log/logger.h"

namespace platform::http {

namespace asio = boost::asio;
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

// The connections being served, against the cap; shared by every loop thread.
struct ConnectionCount {
  std::atomic<size_t> live{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<int64_t> lastRefusalLogged{0};  // steady-clock seconds
};

// Serves one connection and counts it out when it ends.
asio::awaitable<void> ServeCounted(tcp::socket socket, const Handler& handler,
                                   const ServerLimits& limits,
                                   std::shared_ptr<ConnectionCount> count,
                                   std::shared_ptr<ConnectionSet> connections) {
  struct Release {
    ConnectionCount& count;
    ~Release() { count.live.fetch_sub(1); }
  } release{*count};
  co_await ServeConnection(std::move(socket), handler, limits, *connections);
}

// A connection over the cap is closed at once; the operator hears of them at most once a second,
// with the number refused since, so a flood of them cannot flood the log.
void NoteRefusal(ConnectionCount& count, size_t cap) {
  const uint64_t refused = count.refused.fetch_add(1) + 1;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = count.lastRefusalLogged.load();
  if (now > last && count.lastRefusalLogged.compare_exchange_strong(last, now)) {
    log::Info(
        "HTTP server: connections over MaxConnections closed",
        {log::F("maxConnections", static_cast<uint64_t>(cap)), log::F("refusedSoFar", refused)});
  }
}

asio::awaitable<Result<void>> AcceptLoop(tcp::acceptor& acceptor,
                                         const std::vector<asio::io_context*>& contexts,
                                         const Handler& handler, const ServerLimits& limits,
                                         std::shared_ptr<ConnectionSet> connections) {
  using namespace std::chrono_literals;
  std::chrono::milliseconds pause{0};
  size_t next = 0;
  auto count = std::make_shared<ConnectionCount>();
  for (;;) {
    // The socket belongs to the context that will serve it, in turn.
    asio::io_context& context = *contexts[next++ % contexts.size()];
    auto [ec, socket] =
        co_await acceptor.async_accept(context, asio::as_tuple(asio::use_awaitable));
    // The drain closes the listener (which fails the accept); one taken just before the close
    // would only be closed again by its own connection.
    if (connections->Draining()) co_return Result<void>{};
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
    if (limits.maxConnections > 0 && count->live.load() >= limits.maxConnections) {
      boost::system::error_code ignored;
      socket.close(ignored);
      NoteRefusal(*count, limits.maxConnections);
      continue;
    }
    count->live.fetch_add(1);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // A peer that vanished without a word (a cut cable, a dead host) is found out by the system.
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    asio::co_spawn(context, ServeCounted(std::move(socket), handler, limits, count, connections),
                   asio::detached);
  }
}

// Closes the listening socket on its own context, where its accept runs.
void CloseListener(tcp::acceptor& acceptor) {
  asio::post(acceptor.get_executor(), [&acceptor] {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  });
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
    : contexts_(std::move(contexts)),
      handler_(std::move(handler)),
      limits_(limits),
      connections_(std::make_shared<ConnectionSet>(limits.maxBufferedBytes)) {}

Server::~Server() = default;

Result<void> Server::Serve(Listener& listener) {
  auto& acceptor = listener.impl_->acceptor;
  {
    std::lock_guard lk(mu_);
    serving_ = &listener;
    // A drain that came first finds the accept loop ended as soon as it starts.
    if (connections_->Draining()) CloseListener(acceptor);
  }
  auto done = asio::co_spawn(acceptor.get_executor(),
                             AcceptLoop(acceptor, contexts_, handler_, limits_, connections_),
                             asio::use_future);
  Result<void> served;
  try {
    served = done.get();
  } catch (const std::exception& e) {
    served = Fail(std::string("serve: ") + e.what());
  }
  std::lock_guard lk(mu_);
  serving_ = nullptr;
  return served;
}

void Server::Drain() {
  // First the connections: the accept loop that the closed listener ends must see the drain.
  connections_->Drain();
  std::lock_guard lk(mu_);
  if (serving_) CloseListener(serving_->impl_->acceptor);
}

bool Server::Draining() const { return connections_->Draining(); }

size_t Server::AwaitDrained(std::chrono::steady_clock::time_point deadline) {
  return connections_->AwaitNoneInFlight(deadline);
}

}  // namespace platform::http
