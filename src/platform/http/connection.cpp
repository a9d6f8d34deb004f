#include "platform/http/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include "platform/deadline_wheel.h"
#include "platform/heap_trim.h"
#include "platform/http/query_string.h"
#include "platform/http/request_body.h"
#include "platform/http/request_checks.h"
#include "platform/log/logger.h"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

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

// A connection's socket and the one deadline of the step it is in (waiting for a request, its
// header, its body, each piece of a write), kept on its thread's wheel. A deadline that passes
// closes the socket: the pending read or write completes with an error, and the code that awaits
// it ends the connection as it ends one on any failed read or write, without a reply.
class TimedSocket {
 public:
  explicit TimedSocket(tcp::socket s)
      : socket(std::move(s)),
        deadline_(DeadlineWheel::Of(static_cast<asio::io_context&>(
                      asio::query(socket.get_executor(), asio::execution::context))),
                  [this] {
                    boost::system::error_code ignored;
                    socket.close(ignored);
                  }) {}
  void ExpiresAfter(std::chrono::nanoseconds limit) {
    deadline_.ArmAfter(std::chrono::duration_cast<DeadlineWheel::Clock::duration>(limit));
  }
  void ExpiresNever() { deadline_.Cancel(); }

  tcp::socket socket;

 private:
  DeadlineWheel::Entry deadline_;
};

// Writes a message piece by piece, each piece within `noProgress`: a reader that keeps taking
// bytes, however slowly, gets the whole reply; one that stops taking them loses the connection
// (the error of the closed socket, thrown) instead of holding the reply's memory for good.
template <bool isRequest, class Body>
asio::awaitable<void> Write(TimedSocket& stream, bhttp::message<isRequest, Body>& message,
                            std::chrono::nanoseconds noProgress) {
  bhttp::serializer<isRequest, Body> serializer(message);
  while (!serializer.is_done()) {
    stream.ExpiresAfter(noProgress);
    co_await bhttp::async_write_some(stream.socket, serializer, asio::use_awaitable);
  }
  stream.ExpiresNever();
}

// Completes, with operation_aborted, only when its cancellation slot is signalled: a wait that
// needs neither a timer nor a descriptor. Without a slot it never completes.
template <class Token>
auto AwaitCancellation(Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (!slot.is_connected()) return;
        slot.assign([handler = std::move(handler)](asio::cancellation_type type) mutable {
          if (type == asio::cancellation_type::none) return;
          auto executor = asio::get_associated_executor(handler);
          // Not from inside the slot's own handler: completing clears the slot, which holds it.
          asio::post(executor, [handler = std::move(handler)]() mutable {
            asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)(boost::system::error_code(asio::error::operation_aborted));
          });
        });
      },
      token);
}

// Completes when the caller has closed or reset its connection while its request is being
// answered; never while the caller is there. Bytes the caller sends meanwhile (a pipelined next
// request) stay in the socket for the next read and end the watch: whoever sends is still there.
asio::awaitable<void> CallerHangUp(tcp::socket& socket) {
  for (;;) {
    auto [waitError] =
        co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (waitError) co_return;  // cancelled: the answer is ready (the loser's result is unread)
    char byte = 0;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) co_return;  // end of stream
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n < 0) co_return;  // reset
    break;
  }
  // Still there: wait until the answer is ready, which cancels this wait.
  co_await AwaitCancellation(asio::as_tuple(asio::use_awaitable));
  // A cancelled wait resumes here too; the answer won, so what this returns is not read.
}

using RequestParser = bhttp::request_parser<GrowingStringBody>;

// What one connection has taken from the server's budget: the memory its unfinished request is
// read into (the read buffer and the body so far) beyond the part it holds outside the budget.
class BufferLease {
 public:
  BufferLease(BufferBudget& budget, size_t unbudgeted, asio::any_io_executor loop)
      : budget_(budget), unbudgeted_(unbudgeted), loop_(std::move(loop)) {}
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;

  // Makes the lease cover a connection that holds `bytes`, taking what more that needs or giving
  // back what it no longer does. False, and nothing changed, when the budget cannot cover it.
  bool Cover(size_t bytes) {
    peak_ = std::max(peak_, bytes);
    const size_t needed = bytes > unbudgeted_ ? bytes - unbudgeted_ : 0;
    if (needed > taken_ && !budget_.Take(needed - taken_)) return false;
    if (needed < taken_) budget_.Give(taken_ - needed);
    taken_ = needed;
    if (bytes < held_ && peak_ > unbudgeted_) NoteRequestBytes(held_ - bytes);
    held_ = bytes;
    return true;
  }

  // At the end of the connection, once its buffers are freed.
  ~BufferLease() {
    budget_.Give(taken_);
    // A connection that read past its own part (refused or not) leaves free pages in the heaps
    // that a crowd of them would keep resident.
    if (peak_ > unbudgeted_) {
      NoteRequestBytes(held_);
      TrimAfterRequest(0, loop_);
    }
  }

 private:
  BufferBudget& budget_;
  const size_t unbudgeted_;
  const asio::any_io_executor loop_;  // whose thread's heap the buffers came from
  size_t taken_ = 0;                  // from the budget
  size_t held_ = 0;                   // covered
  size_t peak_ = 0;                   // the most ever asked for
};

struct PartRead {
  boost::system::error_code ec;
  bool overBudget = false;  // the next bytes would pass the budget of buffered bytes
};

// Reads one request as Beast's async_read_header and async_read do (with their errors, within
// the connection's deadline), but with the read buffer grown only as bytes arrive and the
// connection's lease covering what the unfinished request holds at every step: the buffer, the
// parsed header fields once the section is read, and the body so far.
class RequestReader {
 public:
  RequestReader(tcp::socket& stream, beast::flat_buffer& buffer, RequestParser& parser,
                BufferLease& lease, size_t unbudgeted)
      : stream_(stream), buffer_(buffer), parser_(parser), lease_(lease), unbudgeted_(unbudgeted) {}

  asio::awaitable<PartRead> Header() {
    return Read([](const RequestParser& p) { return p.is_header_done(); });
  }
  asio::awaitable<PartRead> Body() {
    parser_.eager(true);
    return Read([](const RequestParser& p) { return p.is_done(); });
  }
  // Once the request has been taken whole: its memory leaves the budget, and a big header's
  // buffer is not kept for the next request.
  void Finished() {
    if (buffer_.capacity() > unbudgeted_) buffer_.shrink_to_fit();
    section_ = 0;
    lease_.Cover(Held());
  }

 private:
  // The fields copy the section, so they count as its size.
  size_t Held() const { return buffer_.capacity() + section_ + parser_.get().body().capacity(); }

  // Room for the next read: what the buffer has spare or, when that is little, room grown as
  // GrownCapacity grows it (a flat_buffer would double). Nullopt when the lease cannot cover the
  // request with that room.
  std::optional<beast::flat_buffer::mutable_buffers_type> Room() {
    const size_t size = buffer_.size();
    const size_t spare = buffer_.capacity() - size;
    if (spare >= 1024) return buffer_.prepare(std::min<size_t>(spare, 65536));
    const size_t capacity = GrownCapacity(size, buffer_.capacity(), 4096);
    if (!lease_.Cover(Held() - buffer_.capacity() + capacity)) return std::nullopt;
    // prepare() allocates the least of max_size() and twice what the buffer holds.
    const size_t max = buffer_.max_size();
    buffer_.max_size(capacity);
    auto room = buffer_.prepare(capacity - size);
    buffer_.max_size(max);
    return room;
  }

  // Beast's fields hold a name or value of at most 64 KiB and throw past it: that is a field
  // too large, within the header limit or not. Caught outside the coroutine: in the
  // AddressSanitizer build GCC 12's code passed a handler inside it by.
  size_t Put(boost::system::error_code& ec) {
    try {
      return parser_.put(buffer_.data(), ec);
    } catch (const std::length_error&) {
      ec = bhttp::error::header_limit;
      return 0;
    }
  }

  template <class Done>
  asio::awaitable<PartRead> Read(Done done) {
    bool parse = buffer_.size() > 0;
    for (;;) {
      if (done(parser_)) co_return PartRead{};
      if (parse) {
        boost::system::error_code ec;
        const bool headerBefore = parser_.is_header_done();
        const size_t used = Put(ec);
        const bool headerNow = !ec && !headerBefore && parser_.is_header_done();
        if (headerNow) {
          // The header is parsed in one piece, from its first byte: the bytes it used are the
          // section.
          if (FoldsALine({static_cast<const char*>(buffer_.data().data()), used})) {
            ec = bhttp::error::bad_obs_fold;
          }
          section_ = used;
        }
        buffer_.consume(used);
        if (ec && ec != bhttp::error::need_more) co_return PartRead{ec};
        // The section's bytes are in the fields now; their buffer need not stay that big.
        if (headerNow && buffer_.capacity() > unbudgeted_) {
          buffer_.shrink_to_fit();
        }
        if (!lease_.Cover(Held())) co_return PartRead{{}, true};
        if (!ec && used > 0) {
          parse = buffer_.size() > 0;
          continue;
        }
      }
      auto room = Room();
      if (!room) co_return PartRead{{}, true};
      auto [readError, received] =
          co_await stream_.async_read_some(*room, asio::as_tuple(asio::use_awaitable));
      buffer_.commit(received);
      if (readError == asio::error::eof) {
        if (!parser_.got_some()) co_return PartRead{bhttp::error::end_of_stream};
        boost::system::error_code ec;
        parser_.put_eof(ec);
        co_return PartRead{ec};
      }
      if (readError) co_return PartRead{readError};
      parse = true;
    }
  }

  tcp::socket& stream_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  BufferLease& lease_;
  const size_t unbudgeted_;
  size_t section_ = 0;  // the header section's size, once it is read
};

// No byte of a request has arrived: closing the connection loses nothing of the caller's.
bool NothingReceived(tcp::socket& socket) {
  boost::system::error_code ignored;
  return socket.available(ignored) == 0;
}

}  // namespace

struct ConnectionSet::Member {
  explicit Member(tcp::socket& s) : executor(s.get_executor()), socket(&s) {}
  const asio::any_io_executor executor;
  // Both only on the connection's own context.
  tcp::socket* socket;   // null once the connection has ended
  bool waiting = false;  // reading the first byte of its next request
};

// A connection's place in the set, for as long as its coroutine runs.
class ConnectionSet::Membership {
 public:
  Membership(ConnectionSet& set, tcp::socket& socket)
      : set_(set), member_(std::make_shared<Member>(socket)) {
    std::lock_guard lk(set_.mu_);
    set_.members_.insert(member_);
  }
  ~Membership() {
    member_->socket = nullptr;  // a close posted by a drain may still be on its way
    std::lock_guard lk(set_.mu_);
    set_.members_.erase(member_);
  }
  Membership(const Membership&) = delete;
  Membership& operator=(const Membership&) = delete;
  Member& member() { return *member_; }

 private:
  ConnectionSet& set_;
  std::shared_ptr<Member> member_;
};

class ConnectionSet::RequestInFlight {
 public:
  explicit RequestInFlight(ConnectionSet& set) : set_(set) { set_.inFlight_.fetch_add(1); }
  ~RequestInFlight() {
    // Outside a drain nobody waits, and the hot path takes no lock. The waiter reads the count
    // under the lock after the drain began, so the last request, which then sees the drain, takes
    // the lock to wake it.
    if (set_.inFlight_.fetch_sub(1) == 1 && set_.draining_.load()) {
      std::lock_guard lk(set_.mu_);
      set_.noneInFlight_.notify_all();
    }
  }
  RequestInFlight(const RequestInFlight&) = delete;
  RequestInFlight& operator=(const RequestInFlight&) = delete;

 private:
  ConnectionSet& set_;
};

bool BufferBudget::Take(size_t bytes) {
  size_t taken = taken_.load();
  do {
    if (bytes > limit_ - std::min(taken, limit_)) return false;
  } while (!taken_.compare_exchange_weak(taken, taken + bytes));
  return true;
}

void BufferBudget::NoteRefusal() {
  const uint64_t refused = refused_.fetch_add(1) + 1;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = lastRefusalLogged_.load();
  if (now - last >= 1000 && lastRefusalLogged_.compare_exchange_strong(last, now)) {
    log::Info("HTTP server: requests over HttpMaxBufferedBytes refused with 503",
              {log::F("maxBufferedBytes", static_cast<uint64_t>(limit_)),
               log::F("refusedSoFar", refused)});
  }
}

void ConnectionSet::Drain() {
  std::lock_guard lk(mu_);
  if (draining_.exchange(true)) return;
  // A connection that joins after this sees the drain itself, before its first read.
  for (const auto& member : members_) {
    asio::post(member->executor, [member] {
      // The read of a request whose bytes are here already completes with them, cancelled or
      // not; that request is served and its reply closes the connection.
      if (member->socket && member->waiting && NothingReceived(*member->socket)) {
        boost::system::error_code ignored;
        member->socket->cancel(ignored);
      }
    });
  }
}

size_t ConnectionSet::AwaitNoneInFlight(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  noneInFlight_.wait_until(lk, deadline, [&] { return inFlight_.load() == 0; });
  return inFlight_.load();
}

namespace {

// The steps of serving one connection, in their order. Each step that ends the connection says so
// by returning false, after writing the refusal it owes the caller, if any.

// Between requests the connection may rest for the idle time; the header time starts at the next
// request's first byte. False when the connection ends first: closed, reset, idle too long or
// closed by a drain, with nothing to answer. `waiting` tells a drain that this connection may be
// closed at once.
asio::awaitable<bool> AwaitRequestStart(TimedSocket& stream, beast::flat_buffer& buffer,
                                        const ConnectionSet& connections, bool& waiting,
                                        const ServerLimits& limits) {
  if (buffer.size() > 0) co_return true;  // a pipelined request has begun already
  if (connections.Draining() && NothingReceived(stream.socket)) co_return false;
  stream.ExpiresAfter(limits.idleTimeout);
  waiting = true;
  auto [idleError, received] = co_await stream.socket.async_read_some(
      buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
  waiting = false;
  if (idleError) co_return false;
  buffer.commit(received);
  co_return true;
}

// The status a failed read is refused with, or nullopt when the connection just ends: the caller
// left mid-request, the connection failed, or a read took longer than allowed.
std::optional<bhttp::status> RefusalOfRead(const boost::system::error_code& ec) {
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return std::nullopt;
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category()) {
    return std::nullopt;
  }
  if (ec == bhttp::error::header_limit) return bhttp::status::request_header_fields_too_large;
  if (ec == bhttp::error::body_limit) return bhttp::status::payload_too_large;
  return bhttp::status::bad_request;
}

// Reads the request's header, checks it, lets a caller that asked go on with its body, and reads
// the body. True when the request has arrived whole and may be served.
asio::awaitable<bool> ReadRequest(TimedSocket& stream, RequestReader& reader, RequestParser& parser,
                                  BufferBudget& budget, const ServerLimits& limits) {
  stream.ExpiresAfter(limits.headerTimeout);
  PartRead read = co_await reader.Header();
  if (!read.ec && !read.overBudget) {
    if (auto refusal = RefusalOf(parser.get(), limits.header)) {
      auto reply = PlainError(*refusal, 11);
      co_await Write(stream, reply, limits.writeTimeout);
      co_return false;
    }
    if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
      bhttp::response<bhttp::empty_body> proceed{bhttp::status::continue_, parser.get().version()};
      co_await Write(stream, proceed, limits.writeTimeout);
    }
    stream.ExpiresAfter(limits.bodyTimeout);
    read = co_await reader.Body();
  }
  stream.ExpiresNever();
  std::optional<bhttp::status> refusal;
  if (read.overBudget) {
    budget.NoteRefusal();
    refusal = bhttp::status::service_unavailable;
  } else if (read.ec) {
    refusal = RefusalOfRead(read.ec);
    if (!refusal) co_return false;
  }
  if (refusal) {
    auto reply = PlainError(*refusal, 11);
    co_await Write(stream, reply, limits.writeTimeout);
    co_return false;
  }
  co_return true;
}

// The parsed message as the handler takes it; false when its target cannot be read.
bool TakeRequest(RequestParser::value_type& message, Request& request) {
  request.method = std::string(message.method_string());
  const bool validTarget = FillTarget(message.target(), request);
  for (const auto& field : message) request.headers.add(field.name_string(), field.value());
  request.body = std::move(message.body());
  return validTarget;
}

// Runs the handler. A caller that hangs up ends its request's work at once: the handler is
// cancelled, which ends its Druid exchange, and false says that nothing is to be written.
asio::awaitable<bool> Handle(const Handler& handler, Request& request, Response& response,
                             tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  auto answered = co_await (handler(request, response) || CallerHangUp(socket));
  if (answered.index() == 1) {
    log::Info("Caller closed the connection; its request was abandoned",
              {log::F("method", request.method), log::F("path", log::Sanitize(request.path))});
    co_return false;
  }
  co_return true;
}

// Writes the reply; the request and the reply's text are released before the write waits on the
// caller, and the heap is trimmed after it, however the writing ends (a caller that stops reading
// makes it throw).
asio::awaitable<void> WriteReply(TimedSocket& stream, Request& request, Response& response,
                                 unsigned version, bool keepAlive, const ServerLimits& limits) {
  struct Trim {
    size_t bytes;
    asio::any_io_executor loop;
    ~Trim() { TrimAfterRequest(bytes, loop); }
  } trim{response.body.size(), stream.socket.get_executor()};
  auto reply = ToWire(response, version, keepAlive, request.method == "HEAD");
  request = Request();
  response = Response();
  co_await Write(stream, reply, limits.writeTimeout);
}

}  // namespace

asio::awaitable<void> ServeConnection(tcp::socket socket, const Handler& handler,
                                      const ServerLimits& limits, ConnectionSet& connections) {
  TimedSocket stream(std::move(socket));
  // Before the buffer: it ends after the buffer is freed.
  BufferLease lease(connections.buffered_, limits.unbudgetedBytes, stream.socket.get_executor());
  beast::flat_buffer buffer;
  ConnectionSet::Membership membership(connections, stream.socket);
  // One try around the whole exchange loop: a failed read or write ends the connection, and
  // nothing is read again from a peer that has gone.
  try {
    for (;;) {
      if (!co_await AwaitRequestStart(stream, buffer, connections, membership.member().waiting,
                                      limits)) {
        break;
      }
      ConnectionSet::RequestInFlight inFlight(connections);

      RequestParser parser;
      parser.header_limit(static_cast<std::uint32_t>(limits.headerBytes));
      parser.body_limit(limits.bodyBytes);
      RequestReader reader(stream.socket, buffer, parser, lease, limits.unbudgetedBytes);
      if (!co_await ReadRequest(stream, reader, parser, connections.buffered_, limits)) break;

      auto& message = parser.get();
      Request request;
      const bool validTarget = TakeRequest(message, request);
      const unsigned version = message.version();
      const bool wantsKeepAlive = message.keep_alive();
      reader.Finished();
      if (!validTarget) {
        auto reply = PlainError(bhttp::status::bad_request, version);
        co_await Write(stream, reply, limits.writeTimeout);
        break;
      }

      Response response;
      if (!co_await Handle(handler, request, response, stream.socket)) break;
      // A drain that began while the request ran ends the connection with this reply.
      const bool keepAlive = wantsKeepAlive && !connections.Draining();
      co_await WriteReply(stream, request, response, version, keepAlive, limits);
      if (!keepAlive) break;
    }
    boost::system::error_code ignored;
    stream.socket.shutdown(tcp::socket::shutdown_send, ignored);
  } catch (const boost::system::system_error&) {
    // The peer went away, or stopped taking the reply, while we were writing; nothing to answer.
  } catch (const std::exception& e) {
    log::Error("HTTP connection failed", {log::F("error", e.what())});
  }
}

}  // namespace platform::http
