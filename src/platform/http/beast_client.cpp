// Each pool lives on a strand of its loop thread's io_context: its idle connections, its
// exchanges' sockets, timers and coroutines are touched there only, so the io_context may be run
// by any number of threads. An exchange is one coroutine on that strand; its time limit, its
// caller's cancellation and the client's shutdown each end it by completing the caller at once
// and closing its socket, which ends the coroutine's pending operation.
#include "platform/http/beast_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/heap_trim.h"
#include "platform/http/padded_string_body.h"
#include "platform/http/reason.h"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using Clock = std::chrono::steady_clock;

namespace {

// Idle connections kept per pool, as many as the libcurl client kept; beyond it the oldest
// closes. A broker closes its own idle connections after a while; one idle longer than this is
// not tried (libcurl's default age).
constexpr size_t kMaxIdlePerPool = 128;
constexpr auto kMaxIdleAge = std::chrono::seconds(118);

// A caller without a cap of its own still never makes the reader reserve more than this.
constexpr uint64_t kUncappedBodyLimit = uint64_t{1} << 30;
// The reply's header section, and what a chunked body adds to it beside its data (chunk
// extensions, trailer fields), count against this one bound: none of it is body, and a broker
// that never ends a chunk's line or its trailers is stopped here instead of growing the buffer.
constexpr uint32_t kHeaderLimit = 64 << 10;
// What one read takes in at most; a connection's buffer never holds more than a header section
// and one read beyond it, so that an unfinished chunk line or trailer section cannot grow it.
constexpr size_t kReadSize = 16 << 10;
constexpr size_t kBufferLimit = kHeaderLimit + kReadSize;

// The same texts as the libcurl client's for the same failures: the logs read alike whichever
// client a peer is reached with.
constexpr std::string_view kTimeLimitBeforeStartText =
    "time limit exceeded before the exchange started";
constexpr std::string_view kEmptyReply = "Empty reply from server";
constexpr std::string_view kOutOfMemory = "reply too large to hold in memory";

using Completion = std::move_only_function<void(Result<ClientReply>)>;

// A failure of an exchange: the peer's (no reply, or none that belongs to it) unless it is the
// time limit, the reply cap or the caller's cancel, which the code that finds them names.
std::unexpected<Error> Failed(std::string text, ErrorKind kind = ErrorKind::Upstream) {
  return Fail(std::move(text), kind);
}

struct Target {
  bool tls = false;
  std::string host;  // without the brackets of an IPv6 literal
  uint16_t port = 0;
  std::string portText;
  std::string hostHeader;  // as the URL names the host, with ":port" unless the scheme's own
  std::string path;        // path and query
  std::string key;         // which pooled connections may serve it
};

constexpr std::string_view kMalformedUrl = "URL using bad/illegal format or missing URL";

Result<Target> ParseUrl(std::string_view url) {
  Target t;
  // A blank or control character would end the request line or a header early.
  if (std::ranges::any_of(url, [](unsigned char c) { return c <= ' ' || c == 0x7f; })) {
    return Failed(std::string(kMalformedUrl));
  }
  size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return Failed(std::string(kMalformedUrl));
  std::string scheme(url.substr(0, schemeEnd));
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return Failed("Unsupported protocol");
  }
  url.remove_prefix(schemeEnd + 3);
  if (size_t hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  size_t authorityEnd = url.find_first_of("/?");
  std::string_view authority = url.substr(0, authorityEnd);
  std::string_view rest = authorityEnd == std::string_view::npos ? "" : url.substr(authorityEnd);
  // Credentials in the URL are not ours to send.
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return Failed(std::string(kMalformedUrl));
  }
  std::string_view hostText = authority;
  std::string_view portText;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Failed(std::string(kMalformedUrl));
    hostText = authority.substr(0, close + 1);
    t.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Failed(std::string(kMalformedUrl));
      portText = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      hostText = authority.substr(0, colon);
      portText = authority.substr(colon + 1);
    }
    t.host = std::string(hostText);
  }
  if (t.host.empty()) return Failed(std::string(kMalformedUrl));
  const uint16_t defaultPort = t.tls ? 443 : 80;
  t.port = defaultPort;
  if (!portText.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    if (ec != std::errc() || end != portText.data() + portText.size() || value == 0 ||
        value > 65535) {
      return Failed("Port number was not a decimal number between 0 and 65535");
    }
    t.port = static_cast<uint16_t>(value);
  }
  t.portText = std::to_string(t.port);
  t.hostHeader = std::string(hostText);
  if (t.port != defaultPort) t.hostHeader += ":" + t.portText;
  t.path = rest.empty() || rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
  t.key = scheme + "://" + t.host + ":" + t.portText;
  return t;
}

struct Connection {
  Connection(const Strand& strand, ssl::context* tlsContext) {
    if (tlsContext != nullptr) {
      tls.emplace(strand, *tlsContext);
    } else {
      plain.emplace(strand);
    }
    buffer.max_size(kBufferLimit);
  }
  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }

  // A connection the broker closed (or wrote to unasked) while it was idle is not reused.
  bool Usable(Clock::time_point now) {
    if (now - idleSince > kMaxIdleAge || !socket().is_open()) return false;
    char byte = 0;
    ssize_t n = ::recv(socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> tls;
  // Kept with the connection, so its storage is sized by the first reply and then reused.
  beast::flat_buffer buffer;
  std::string key;
  Clock::time_point idleSince{};
};

// A client's TLS context, made on its first https exchange: reading the system's store parses
// every certificate in it (tens of milliseconds), which a service whose broker speaks http, the
// usual case, should not pay at start-up. The client's pools share it.
class LazyTlsContext {
 public:
  ssl::context& get() {
    std::call_once(once_, [this] {
      // Certificates are checked against the system's store (or SSL_CERT_FILE / SSL_CERT_DIR),
      // as libcurl does by default.
      context_.emplace(ssl::context::tls_client);
      boost::system::error_code ignored;
      context_->set_default_verify_paths(ignored);
      context_->set_verify_mode(ssl::verify_peer, ignored);
    });
    return *context_;
  }

 private:
  std::once_flag once_;
  std::optional<ssl::context> context_;
};

struct Exchange;

}  // namespace

struct BeastPool : std::enable_shared_from_this<BeastPool> {
  // The pools of one client share one TLS context and one Authorization value, the first pool's.
  BeastPool(asio::io_context& context, const BeastPool* first)
      : io(context),
        strand(asio::make_strand(context)),
        tls(first != nullptr ? first->tls : std::make_shared<LazyTlsContext>()),
        authorization(first != nullptr ? first->authorization : std::make_shared<std::string>()) {}

  // --- on the strand ---
  std::unique_ptr<Connection> TakeIdle(const std::string& key) {
    const auto now = Clock::now();
    for (auto it = idle.end(); it != idle.begin();) {
      --it;
      if ((*it)->key != key) continue;
      std::unique_ptr<Connection> c = std::move(*it);
      it = idle.erase(it);
      if (c->Usable(now)) return c;
    }
    return nullptr;
  }

  void PutIdle(std::unique_ptr<Connection> c) {
    if (closed) return;
    c->idleSince = Clock::now();
    idle.push_back(std::move(c));
    if (idle.size() > kMaxIdlePerPool) idle.pop_front();
  }

  void Shutdown();

  asio::io_context& io;
  Strand strand;
  std::shared_ptr<LazyTlsContext> tls;
  // Set before the first exchange (BeastClient::SetAuthorization), read by each; empty: none.
  std::shared_ptr<std::string> authorization;
  std::atomic<uint64_t> nextId{1};
  bool closed = false;
  std::deque<std::unique_ptr<Connection>> idle;  // the most recently used last
  std::unordered_map<uint64_t, std::weak_ptr<Exchange>> live;
};

namespace {

struct Exchange : std::enable_shared_from_this<Exchange> {
  explicit Exchange(std::shared_ptr<BeastPool> owner)
      : pool(std::move(owner)), timer(pool->strand) {}

  enum class Phase { Resolve, Connect, Talk };

  std::shared_ptr<BeastPool> pool;
  uint64_t id = 0;
  Target target;
  std::string request;  // head and body: one write
  size_t maxBody = 0;
  PostOptions options;
  bool resent = false;  // the one resend has been made
  // Bytes of the reply that are neither status line nor body data: its header section, chunk
  // extensions and trailers; they count against kHeaderLimit and the caller's cap.
  size_t framing = 0;
  std::function<void(std::uint64_t, std::string_view, boost::system::error_code&)> onChunkHeader;
  Clock::time_point started{};
  std::chrono::nanoseconds timeout{};
  Completion complete;  // empty once the caller has its result
  Phase phase = Phase::Resolve;
  asio::steady_timer timer;
  std::optional<tcp::resolver> resolver;
  std::unique_ptr<Connection> conn;
  std::optional<bhttp::response_parser<PaddedStringBody>> parser;
  bool gotReplyBytes = false;
  std::string sentReason;  // of the last status line read

  // --- everything below runs on the pool's strand ---

  void Finish(Result<ClientReply> result) {
    if (!complete) return;
    // What the reply brought into this thread's heap, read in full or cut short.
    NoteReplyBytes(result ? result->body.size() : parser ? parser->get().body().size() : 0);
    timer.cancel();
    pool->live.erase(id);
    Completion done = std::move(complete);
    complete = nullptr;
    done(std::move(result));
  }

  // Ends the exchange from outside its coroutine: the caller is answered now, and closing the
  // socket makes the coroutine's pending operation return, after which it only cleans up.
  void Abort(Result<ClientReply> result) {
    if (!complete) return;
    if (resolver) resolver->cancel();
    if (conn) {
      boost::system::error_code ignored;
      conn->socket().close(ignored);
    }
    Finish(std::move(result));
  }

  long long ElapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  }

  std::string TimeoutText() const {
    const std::string ms = std::to_string(ElapsedMs());
    switch (phase) {
      case Phase::Resolve:
        return "Resolving timed out after " + ms + " milliseconds";
      case Phase::Connect:
        return "Connection timed out after " + ms + " milliseconds";
      case Phase::Talk:
        break;
    }
    const size_t received = parser ? parser->get().body().size() : 0;
    return "Operation timed out after " + ms + " milliseconds with " + std::to_string(received) +
           " bytes received";
  }

  std::string ConnectFailedText() const {
    return "Failed to connect to " + target.host + " port " + target.portText + " after " +
           std::to_string(ElapsedMs()) + " ms: Couldn't connect to server";
  }

  std::string TlsFailedText(const boost::system::error_code& ec) {
    const long verify = SSL_get_verify_result(conn->tls->native_handle());
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      return "SSL: no alternative certificate subject name matches target host name '" +
             target.host + "'";
    }
    if (verify != X509_V_OK) {
      return std::string("SSL certificate problem: ") + X509_verify_cert_error_string(verify);
    }
    return "SSL connect error: " + ec.message();
  }

  // Why a read failed before the whole reply was in; `nothingCame`: not a byte of a reply.
  struct ReadFailure {
    std::string text;
    ErrorKind kind = ErrorKind::Upstream;
    bool nothingCame = false;
  };

  ReadFailure ReadFailed(const boost::system::error_code& ec, bool reused) const {
    if (ec == bhttp::error::body_limit || ec == bhttp::error::buffer_overflow) {
      if (maxBody > 0) return {ReplyOverCapText(maxBody), ErrorKind::ReplyTooLarge};
      return {std::string(kOutOfMemory)};
    }
    const bool gotSome = gotReplyBytes || conn->buffer.size() > 0;
    const bool closed = ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
                        ec == asio::error::eof || ec == ssl::error::stream_truncated;
    if (!gotSome && (closed || reused)) {
      // On a reused connection this is the broker closing it just as the request went out;
      // Talk sends the request once more (see the header).
      return {std::string(kEmptyReply), ErrorKind::Upstream, true};
    }
    if (closed) {
      if (parser->is_header_done()) {
        if (auto remaining = parser->content_length_remaining()) {
          return {"transfer closed with " + std::to_string(*remaining) +
                  " bytes remaining to read"};
        }
      }
      return {"transfer closed with outstanding read data remaining"};
    }
    if (ec.category() == boost::system::system_category() ||
        ec.category() == asio::error::get_system_category()) {
      return {"Recv failure: " + ec.message()};
    }
    return {"Weird server reply (" + ec.message() + ")"};
  }

  // Reads up to the end of the reply's header section and gives it to the parser. Beast's parser
  // wants a blank after the status code, which some servers leave out when they send no reason
  // phrase ("HTTP/1.1 500"); it is added here, as lenient clients read such a line.
  template <class Stream>
  asio::awaitable<void> ReadHead(Stream& stream, boost::system::error_code& ec) {
    size_t end = 0;
    for (;;) {
      const auto data = conn->buffer.data();
      const std::string_view seen(static_cast<const char*>(data.data()), data.size());
      if (size_t at = seen.find("\r\n\r\n"); at != std::string_view::npos) {
        end = at + 4;
        break;
      }
      if (seen.size() > kHeaderLimit) {
        ec = bhttp::error::header_limit;
        co_return;
      }
      const size_t n = co_await stream.async_read_some(
          conn->buffer.prepare(kReadSize), asio::redirect_error(asio::use_awaitable, ec));
      if (!complete) co_return;
      conn->buffer.commit(n);
      if (n > 0) gotReplyBytes = true;
      if (ec) {
        if (ec == asio::error::eof) {
          ec = conn->buffer.size() == 0 ? bhttp::error::end_of_stream
                                        : bhttp::error::partial_message;
        }
        co_return;
      }
    }
    const auto data = conn->buffer.data();
    const std::string_view head(static_cast<const char*>(data.data()), end);
    const size_t lineEnd = head.find("\r\n");
    // The phrase as sent: Beast's own stands in for an empty one, where ours is wanted.
    sentReason = lineEnd > 13 ? std::string(head.substr(13, lineEnd - 13)) : std::string();
    // "HTTP/1.1 500": version, blank, three digits, and nothing after them.
    if (lineEnd == 12 && head.starts_with("HTTP/") && head[8] == ' ') {
      std::string fixed;
      fixed.reserve(end + 1);
      fixed.append(head.substr(0, 12)).append(" ").append(head.substr(12));
      parser->put(asio::buffer(fixed), ec);
    } else {
      parser->put(asio::buffer(head.data(), head.size()), ec);
    }
    conn->buffer.consume(end);
    framing = end;
    // A small reply is usually in whole already: parsed here without another trip through the
    // loop.
    while (!ec && !parser->is_done() && conn->buffer.size() > 0) {
      const size_t used = parser->put(conn->buffer.data(), ec);
      conn->buffer.consume(used);
      if (ec == bhttp::error::need_more) {
        ec = {};
        break;
      }
      if (used == 0) break;
    }
  }

  // Counts a chunk's extensions, and at the last chunk its trailer section (which then lies whole
  // in the buffer being parsed), against the header limit and the caller's cap.
  void CountChunkFraming(std::uint64_t size, std::string_view extensions,
                         boost::system::error_code& ec) {
    framing += extensions.size();
    if (size == 0) framing += conn->buffer.size();
    const uint64_t body = parser->get().body().size() + size;
    if (framing > kHeaderLimit || (maxBody > 0 && framing + body > maxBody)) {
      ec = bhttp::error::body_limit;
    }
  }

  // Why a final reply is not this request's (PostOptions::idHeader), or nothing when it is.
  std::optional<std::string> ForeignReply(unsigned status) const {
    if (options.idHeader.empty()) return std::nullopt;
    const auto& fields = parser->get();
    auto [first, last] = fields.equal_range(options.idHeader);
    if (first == last) {
      // Druid's error replies for a body it could not read name no query; its 200s always do.
      if (status != 200) return std::nullopt;
      return "Druid reply without the " + options.idHeader + " of its request";
    }
    for (auto it = first; it != last; ++it) {
      if (it->value() != options.id) {
        return "Druid reply with another request's " + options.idHeader;
      }
    }
    return std::nullopt;
  }

  // Ends an attempt that got no reply of its own: the request goes once more when it has not
  // been resent yet (the text is returned for Go), else the exchange fails with this text.
  std::optional<std::string> GiveUp(std::string text) {
    if (resent) {
      Finish(Failed(std::move(text)));
      return std::nullopt;
    }
    return text;
  }

  // One attempt on `conn`. Returns why it should go once more, or nothing once the exchange has
  // its result.
  template <class Stream>
  asio::awaitable<std::optional<std::string>> Talk(Stream& stream, bool reused) {
    boost::system::error_code ec;
    gotReplyBytes = false;
    co_await asio::async_write(stream, asio::buffer(request),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (!complete) co_return std::nullopt;
    if (ec) {
      if (reused) co_return GiveUp(std::string(kEmptyReply));
      Finish(Failed("Send failure: " + ec.message()));
      co_return std::nullopt;
    }
    for (;;) {
      parser.emplace();
      parser->header_limit(kHeaderLimit);
      parser->body_limit(maxBody > 0 ? uint64_t{maxBody} : kUncappedBodyLimit);
      framing = 0;
      parser->on_chunk_header(onChunkHeader);
      co_await ReadHead(stream, ec);
      if (!complete) co_return std::nullopt;
      if (!ec && parser->is_header_done()) {
        const unsigned status = parser->get().result_int();
        if (status >= 200 || status == 101) {
          if (auto foreign = ForeignReply(status)) co_return GiveUp(std::move(*foreign));
        }
      }
      if (!ec && !parser->is_done()) {
        co_await bhttp::async_read(stream, conn->buffer, *parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (!complete) co_return std::nullopt;
      }
      if (ec) {
        ReadFailure failure = ReadFailed(ec, reused);
        // Nothing of a reply came: the broker closed the reused connection as the request left.
        if (reused && failure.nothingCame) co_return GiveUp(std::move(failure.text));
        Finish(Failed(std::move(failure.text), failure.kind));
        co_return std::nullopt;
      }
      const unsigned status = parser->get().result_int();
      // An interim reply (100 Continue and the like) is followed by the final one.
      if (status >= 200 || status == 101) break;
    }
    auto& reply = parser->get();
    const unsigned status = reply.result_int();
    ClientReply result{static_cast<int>(status), StatusText(status, sentReason),
                       std::move(reply.body())};
    // Bytes beyond the reply would be read as the next exchange's: such a connection goes.
    const bool keep = parser->keep_alive() && conn->buffer.size() == 0;
    parser.reset();
    if (keep) {
      pool->PutIdle(std::move(conn));
    } else {
      conn.reset();
    }
    Finish(std::move(result));
    co_return std::nullopt;
  }

  asio::awaitable<void> Connect() {
    boost::system::error_code ec;
    conn = std::make_unique<Connection>(pool->strand, target.tls ? &pool->tls->get() : nullptr);
    conn->key = target.key;
    boost::system::error_code notAddress;
    const auto address = asio::ip::make_address(target.host, notAddress);
    if (!notAddress) {
      phase = Phase::Connect;
      co_await conn->socket().async_connect(tcp::endpoint(address, target.port),
                                            asio::redirect_error(asio::use_awaitable, ec));
    } else {
      phase = Phase::Resolve;
      resolver.emplace(pool->strand);
      auto endpoints = co_await resolver->async_resolve(
          target.host, target.portText, asio::redirect_error(asio::use_awaitable, ec));
      if (!complete) co_return;
      if (ec) {
        Finish(Failed("Could not resolve host: " + target.host));
        co_return;
      }
      phase = Phase::Connect;
      co_await asio::async_connect(conn->socket(), endpoints,
                                   asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!complete) co_return;
    if (ec) {
      Finish(Failed(ConnectFailedText()));
      co_return;
    }
    conn->socket().set_option(tcp::no_delay(true), ec);
    if (!conn->tls) co_return;
    SSL* handle = conn->tls->native_handle();
    if (notAddress) {
      SSL_set_tlsext_host_name(handle, target.host.c_str());
      SSL_set1_host(handle, target.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), target.host.c_str());
    }
    co_await conn->tls->async_handshake(ssl::stream_base::client,
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (!complete) co_return;
    if (ec) Finish(Failed(TlsFailedText(ec)));
  }

  asio::awaitable<void> Go() {
    if (!complete) co_return;  // cancelled before it started
    if (pool->closed) {
      Finish(Failed("http client closed"));
      co_return;
    }
    pool->live.emplace(id, weak_from_this());
    timer.expires_at(started + timeout);
    timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock())
        self->Abort(Failed(self->TimeoutText(), ErrorKind::UpstreamTimeout));
    });
    onChunkHeader = [this](std::uint64_t size, std::string_view extensions,
                           boost::system::error_code& ec) {
      CountChunkFraming(size, extensions, ec);
    };
    for (;;) {
      // A resend never takes a pooled connection: the one that failed may not be the only stale
      // one.
      conn = resent ? nullptr : pool->TakeIdle(target.key);
      const bool reused = conn != nullptr;
      if (!reused) {
        co_await Connect();
        if (!complete) co_return;
      }
      phase = Phase::Talk;
      std::optional<std::string> again;
      if (conn->tls) {
        again = co_await Talk(*conn->tls, reused);
      } else {
        again = co_await Talk(*conn->plain, reused);
      }
      if (!again || !complete) co_return;
      // The connection may hold the rest of a reply that was not ours: it goes.
      conn.reset();
      parser.reset();
      resent = true;
      if (options.onResend) options.onResend(*again);
    }
  }

  static asio::awaitable<void> Run(std::shared_ptr<Exchange> self) {
    try {
      co_await self->Go();
    } catch (const std::bad_alloc&) {
      self->Abort(Failed(std::string(kOutOfMemory)));
    } catch (const std::exception& e) {
      self->Abort(Failed(e.what()));
    }
    // Whatever ended it, the connection is not left half-used.
    self->conn.reset();
  }
};

std::string RequestText(std::string_view method, const Target& target,
                        const std::string* contentType, std::string_view body,
                        std::string_view authorization) {
  std::string text;
  text.reserve(160 + target.path.size() + authorization.size() + body.size());
  text.append(method).append(" ").append(target.path).append(" HTTP/1.1\r\nHost: ");
  text.append(target.hostHeader).append("\r\nAccept: */*\r\n");
  if (!authorization.empty()) text.append("Authorization: ").append(authorization).append("\r\n");
  if (contentType != nullptr) {
    text.append("Content-Type: ").append(*contentType).append("\r\nContent-Length: ");
    text.append(std::to_string(body.size())).append("\r\n");
  }
  text.append("\r\n").append(body);
  return text;
}

template <class Handler>
void StartExchange(std::shared_ptr<BeastPool> pool, std::string_view method, const std::string& url,
                   const std::string* contentType, std::string_view body,
                   std::chrono::nanoseconds timeout, PostOptions options, Handler&& handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto resume = asio::prefer(asio::get_associated_executor(handler, pool->strand),
                             asio::execution::outstanding_work.tracked);
  auto x = std::make_shared<Exchange>(std::move(pool));
  x->started = Clock::now();
  x->id = x->pool->nextId.fetch_add(1, std::memory_order_relaxed);
  // Deferred rather than posted: the caller resumes on this thread as soon as it is free,
  // instead of waking another thread for it.
  x->complete = [handler = std::forward<Handler>(handler), resume,
                 slot](Result<ClientReply> result) mutable {
    asio::defer(resume, [handler = std::move(handler), slot, result = std::move(result)]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(handler)(std::move(result));
    });
  };
  if (timeout <= std::chrono::nanoseconds::zero()) {
    x->complete(Failed(std::string(kTimeLimitBeforeStartText), ErrorKind::UpstreamTimeout));
    return;
  }
  auto target = ParseUrl(url);
  if (!target) {
    x->complete(std::unexpected(target.error()));
    return;
  }
  x->target = std::move(*target);
  x->timeout = timeout;
  x->maxBody = options.maxReplyBytes;
  x->options = std::move(options);
  x->request = RequestText(method, x->target, contentType, body, *x->pool->authorization);
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<Exchange>(x)](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      if (auto self = weak.lock()) {
        asio::post(self->pool->strand,
                   [self] { self->Abort(Failed("request canceled", ErrorKind::CallerGone)); });
      }
    });
  }
  const Strand strand = x->pool->strand;
  asio::co_spawn(strand, Exchange::Run(std::move(x)), asio::detached);
}

}  // namespace

void BeastPool::Shutdown() {
  closed = true;
  idle.clear();
  auto ending = std::move(live);
  live.clear();
  for (auto& [id, weak] : ending) {
    if (auto x = weak.lock()) x->Abort(Failed("http client closed"));
  }
}

std::string BasicAuthorization(std::string_view user, std::string_view password) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string plain;
  plain.append(user).append(":").append(password);
  std::string text = "Basic ";
  for (size_t i = 0; i < plain.size(); i += 3) {
    const size_t n = std::min<size_t>(3, plain.size() - i);
    uint32_t bits = 0;
    for (size_t k = 0; k < 3; ++k) {
      bits = (bits << 8) | (k < n ? static_cast<unsigned char>(plain[i + k]) : 0u);
    }
    for (size_t k = 0; k < 4; ++k) {
      text += k <= n ? kAlphabet[(bits >> (18 - 6 * k)) & 0x3f] : '=';
    }
  }
  return text;
}

void BeastClient::SetAuthorization(std::string value) {
  *CurrentPool().authorization = std::move(value);
}

namespace {

asio::awaitable<Result<ClientReply>> SendWith(BeastPool& pool, std::string_view method,
                                              std::string url, std::string contentType,
                                              std::string body, std::chrono::nanoseconds timeout,
                                              PostOptions options) {
  std::shared_ptr<BeastPool> p = pool.shared_from_this();
  const std::string* type = method == "POST" ? &contentType : nullptr;
  co_return co_await AwaitReply<Result<ClientReply>>([&](auto handler) {
    StartExchange(std::move(p), method, url, type, body, timeout, std::move(options),
                  std::move(handler));
  });
}

}  // namespace

// PooledClient's exchanges on Beast.
asio::awaitable<Result<ClientReply>> SendOn(BeastPool& pool, std::string_view method,
                                            std::string url, std::string contentType,
                                            std::string body, std::chrono::nanoseconds timeout,
                                            size_t maxReplyBytes) {
  PostOptions options;
  options.maxReplyBytes = maxReplyBytes;
  return SendWith(pool, method, std::move(url), std::move(contentType), std::move(body), timeout,
                  std::move(options));
}

asio::awaitable<Result<ClientReply>> BeastClient::Post(std::string url, std::string contentType,
                                                       std::string body,
                                                       std::chrono::nanoseconds timeout,
                                                       PostOptions options) {
  co_return co_await SendWith(CurrentPool(), "POST", std::move(url), std::move(contentType),
                              std::move(body), timeout, std::move(options));
}

// Exchanges in flight end with an error; each holds its pool until its coroutine is done.
template class PooledClient<BeastPool>;

}  // namespace platform::http
