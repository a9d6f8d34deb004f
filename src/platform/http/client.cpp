// libcurl's multi interface driven from Asio. curl tells us which sockets to watch and when its
// next timeout falls due; we watch them with stream_descriptors and one steady_timer and hand
// readiness back to curl_multi_socket_action. Every touch of the multi handle, its easy handles
// and the watch table happens on one strand, so the io_context may be run by any number of
// threads. A finished transfer completes its awaiting coroutine on that coroutine's own executor.
#include "platform/http/client.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/http/reason.h"

namespace platform::http {

namespace asio = boost::asio;

namespace {

// Idle keep-alive connections kept for reuse, per pool (one pool per loop thread). Requests
// beyond it still run, each on a connection of its own; only the surplus is closed when it goes
// idle.
constexpr long kMaxIdleConnections = 128;

// A Content-Length up to this is reserved up front, so a big reply is not copied while it grows.
constexpr curl_off_t kMaxReserve = 512L * 1024 * 1024;

using Completion = std::move_only_function<void(Result<ClientReply>)>;

struct Transfer {
  uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string url;
  std::string requestBody;
  size_t sent = 0;
  bool rewindRefused = false;
  bool outOfMemory = false;
  bool isDelete = false;  // a body-less request other than GET
  size_t maxBody = 0;     // 0: no cap
  bool overCap = false;
  std::string reason;  // reason phrase of the last status line, as sent
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};
  Completion complete;

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
  }
};

struct SocketWatch {
  explicit SocketWatch(asio::io_context& io) : descriptor(io) {}
  asio::posix::stream_descriptor descriptor;
  int wanted = 0;  // CURL_POLL_IN / _OUT / _INOUT
  bool readArmed = false;
  bool writeArmed = false;
  bool live = true;
};

// Body sent from memory. Bytes already on the wire are never sent again: curl would otherwise
// resend a request on a fresh connection when a reused one closes without a reply, which turns
// one exchange into two at the broker.
size_t ReadBody(char* out, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t count = std::min(size * n, t->requestBody.size() - t->sent);
  std::memcpy(out, t->requestBody.data() + t->sent, count);
  t->sent += count;
  return count;
}

int SeekBody(void* userp, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userp);
  if (origin == SEEK_SET && offset == 0 && t->sent == 0) return CURL_SEEKFUNC_OK;
  t->rewindRefused = true;
  return CURL_SEEKFUNC_FAIL;
}

size_t WriteBody(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  try {
    if (t->body.empty()) {
      curl_off_t length = -1;
      if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
          length > 0) {
        // An announced length beyond the cap ends the exchange before its body is read.
        if (t->maxBody > 0 && static_cast<size_t>(length) > t->maxBody) {
          t->overCap = true;
          return 0;
        }
        t->body.reserve(static_cast<size_t>(std::min(length, kMaxReserve)));
      }
    }
    if (t->maxBody > 0 && t->body.size() + size * n > t->maxBody) {
      t->overCap = true;
      std::string().swap(t->body);  // what was read goes at once, not when the exchange ends
      return 0;
    }
    t->body.append(data, size * n);
  } catch (const std::bad_alloc&) {
    t->outOfMemory = true;
    return 0;  // makes curl abort the transfer
  }
  return size * n;
}

// Keeps the reason phrase of the final status line; an interim 1xx line is replaced by the next.
size_t ReadHeaderLine(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // "HTTP/1.1 404 Not Found": the phrase is whatever follows the code and one blank.
    size_t codeStart = line.find(' ');
    size_t codeEnd =
        codeStart == std::string_view::npos ? codeStart : line.find(' ', codeStart + 1);
    t->reason = codeEnd == std::string_view::npos ? "" : std::string(line.substr(codeEnd + 1));
  }
  return size * n;
}

// The chat URL carries a bot token in its path, so no error text may repeat the URL or its path.
std::string Redacted(std::string text, const std::string& url) {
  auto scrub = [&text](std::string_view secret) {
    if (secret.size() < 2) return;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "[redacted]");
    }
  };
  scrub(url);
  if (size_t scheme = url.find("://"); scheme != std::string::npos) {
    if (size_t path = url.find('/', scheme + 3); path != std::string::npos) {
      scrub(std::string_view(url).substr(path));
    }
  }
  return text;
}

constexpr std::string_view kTimeLimitBeforeStart =
    "time limit exceeded before the exchange started";

// A failed transfer as an error: libcurl's code says which time limits ran out.
std::unexpected<Error> TransportError(const Transfer& t, CURLcode code) {
  if (t.outOfMemory) return Fail("reply too large to hold in memory", ErrorKind::Upstream);
  if (t.overCap) return Fail(ReplyOverCapText(t.maxBody), ErrorKind::ReplyTooLarge);
  // Our refusal to resend surfaces as a rewind failure; what happened is that the server closed
  // the connection without replying.
  if (t.rewindRefused) return Fail("Empty reply from server", ErrorKind::Upstream);
  std::string text = t.errbuf[0] != '\0' ? std::string(t.errbuf) : curl_easy_strerror(code);
  return Fail(Redacted(std::move(text), t.url),
              code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::UpstreamTimeout : ErrorKind::Upstream);
}

// Proxy variables are honoured as curl honours them, except that a loopback peer is always
// reached directly: a proxy cannot reach our own host's loopback.
bool IsLoopbackUrl(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  bool loopback = false;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string_view h(host);
    loopback = h == "localhost" || h.starts_with("127.") || h == "[::1]";
    curl_free(host);
  }
  curl_url_cleanup(u);
  return loopback;
}

}  // namespace

struct CurlPool : std::enable_shared_from_this<CurlPool> {
  // Each pool has a multi handle of its own: nothing is shared with the first.
  CurlPool(asio::io_context& context, const CurlPool* /*first*/)
      : io(context), strand(asio::make_strand(context)), timer(strand) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CurlPool::OnSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CurlPool::OnTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  }

  // Reached with transfers still in flight only when the io_context stops before the posted
  // shutdown ran; as Asio does with its own pending operations, their handlers are destroyed,
  // not called.
  ~CurlPool() { Shutdown(false); }

  // Runs on the caller's thread: builds the easy handle, then hands it to the strand.
  template <class Handler>
  void Start(std::unique_ptr<Transfer> t, bool post, const std::string& contentType,
             std::chrono::nanoseconds timeout, Handler&& handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto resume = asio::prefer(asio::get_associated_executor(handler, strand),
                               asio::execution::outstanding_work.tracked);
    uint64_t id = nextId.fetch_add(1);
    t->id = id;
    // Completions are deferred, not posted: the caller resumes on the thread that finished the
    // transfer as soon as it is free, instead of waking another thread for it, which costs more
    // than the rest of a small exchange.
    t->complete = [handler = std::forward<Handler>(handler), resume,
                   slot](Result<ClientReply> result) mutable {
      asio::defer(resume,
                  [handler = std::move(handler), slot, result = std::move(result)]() mutable {
                    if (slot.is_connected()) slot.clear();
                    std::move(handler)(std::move(result));
                  });
    };
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this(), id](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto self = weak.lock()) {
          asio::post(self->strand, [self, id] { self->Cancel(id); });
        }
      });
    }

    if (timeout <= std::chrono::nanoseconds::zero()) {
      // curl reads 0 as "no limit"; an exchange without a limit is never what a caller means.
      t->complete(Fail(std::string(kTimeLimitBeforeStart), ErrorKind::UpstreamTimeout));
      return;
    }
    if (auto error = Configure(*t, post, contentType, timeout); !error.empty()) {
      t->complete(Fail(std::move(error), ErrorKind::Upstream));
      return;
    }
    asio::defer(strand, [self = shared_from_this(), t = std::move(t)]() mutable {
      self->Add(std::move(t));
    });
  }

  std::string Configure(Transfer& t, bool post, const std::string& contentType,
                        std::chrono::nanoseconds timeout) {
    t.easy = curl_easy_init();
    if (t.easy == nullptr) return "cannot create a transfer";
    CURL* e = t.easy;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &ReadHeaderLine);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &CurlPool::OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CurlPool::OnCloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    if (IsLoopbackUrl(t.url)) curl_easy_setopt(e, CURLOPT_PROXY, "");
    if (post) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(t.requestBody.size()));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &ReadBody);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &SeekBody);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
      std::string type = "Content-Type: " + contentType;
      t.headers = curl_slist_append(t.headers, type.c_str());
      // No "Expect: 100-continue" round trip before bigger bodies.
      t.headers = curl_slist_append(t.headers, "Expect:");
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      if (t.isDelete) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
      // A GET has no body whose rewind could be refused, so curl would resend it when a reused
      // connection fails before the reply: a sign-up notice would reach the chat twice. Our
      // GETs are rare sign-up notices, so a connection of their own costs nothing that matters.
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    return "";
  }

  // --- everything below runs on the strand ---

  void Add(std::unique_ptr<Transfer> t) {
    if (multi == nullptr) {
      t->complete(Fail("http client closed", ErrorKind::Upstream));
      return;
    }
    CURL* easy = t->easy;
    uint64_t id = t->id;
    transfers.emplace(id, std::move(t));
    // Adding sets a zero timeout through OnTimer, which starts the transfer.
    if (CURLMcode rc = curl_multi_add_handle(multi, easy); rc != CURLM_OK) {
      Finish(id, Fail(curl_multi_strerror(rc), ErrorKind::Upstream));
    }
  }

  void Cancel(uint64_t id) {
    // 499, as proxies log a caller that closed first: the caller is gone, and the routes pass a
    // failure with a status on without taking it for a broker fault.
    if (transfers.contains(id)) Finish(id, Fail("request canceled", ErrorKind::CallerGone));
  }

  void Finish(uint64_t id, Result<ClientReply> result) {
    auto it = transfers.find(id);
    if (it == transfers.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers.erase(it);
    curl_multi_remove_handle(multi, t->easy);
    Completion complete = std::move(t->complete);
    t.reset();
    complete(std::move(result));
  }

  void DrainFinished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      CURLcode code = msg->data.result;
      if (code != CURLE_OK) {
        Finish(t->id, TransportError(*t, code));
        continue;
      }
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      ClientReply reply{static_cast<int>(status), StatusText(status, t->reason),
                        std::move(t->body)};
      Finish(t->id, std::move(reply));
    }
  }

  void Act(curl_socket_t s, int events) {
    if (multi == nullptr) return;
    int running = 0;
    curl_multi_socket_action(multi, s, events, &running);
    DrainFinished();
  }

  void Arm(curl_socket_t s, const std::shared_ptr<SocketWatch>& w) {
    auto arm = [&](asio::posix::descriptor_base::wait_type type, bool& armed, int pollBit,
                   int selectBit) {
      if (!(w->wanted & pollBit) || armed) return;
      armed = true;
      w->descriptor.async_wait(
          type, asio::bind_executor(strand, [weak = weak_from_this(), s, w, &armed, pollBit,
                                             selectBit](boost::system::error_code ec) {
            armed = false;
            auto self = weak.lock();
            if (!self || !w->live || !(w->wanted & pollBit)) return;
            self->Act(s, ec ? CURL_CSELECT_ERR : selectBit);
            if (w->live) self->Arm(s, w);
          }));
    };
    arm(asio::posix::descriptor_base::wait_read, w->readArmed, CURL_POLL_IN, CURL_CSELECT_IN);
    arm(asio::posix::descriptor_base::wait_write, w->writeArmed, CURL_POLL_OUT, CURL_CSELECT_OUT);
  }

  // Connection sockets are opened and closed here, so that a connection's watch lives as long
  // as the connection: a kept-alive connection is then reused without registering its socket
  // with the reactor anew (three system calls per exchange). Other sockets curl may watch,
  // such as a resolver's, it closes itself; their watches end when curl stops watching.
  static curl_socket_t OnOpenSocket(void* userp, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<CurlPool*>(userp);
    curl_socket_t s = ::socket(address->family, address->socktype, address->protocol);
    if (s != CURL_SOCKET_BAD) self->connections.insert(s);
    return s;
  }

  static int OnCloseSocket(void* userp, curl_socket_t s) {
    auto* self = static_cast<CurlPool*>(userp);
    self->connections.erase(s);
    self->Unwatch(s);
    return ::close(s);
  }

  void Unwatch(curl_socket_t s) {
    auto it = sockets.find(s);
    if (it == sockets.end()) return;
    // The descriptor is curl's (or ours to close in OnCloseSocket); the watch only lets go.
    it->second->live = false;
    it->second->descriptor.release();
    sockets.erase(it);
  }

  static int OnSocket(CURL* easy, curl_socket_t s, int what, void* userp, void*) {
    auto* self = static_cast<CurlPool*>(userp);
    auto it = self->sockets.find(s);
    if (what == CURL_POLL_REMOVE) {
      if (it != self->sockets.end() && self->connections.contains(s)) {
        it->second->wanted = 0;  // an idle connection in the pool: watched again when reused
      } else {
        self->Unwatch(s);
      }
      return 0;
    }
    if (it == self->sockets.end()) {
      auto w = std::make_shared<SocketWatch>(self->io);
      boost::system::error_code ec;
      w->descriptor.assign(s, ec);
      if (ec) {
        // Without a watch the transfer cannot progress; end it rather than wait for its limit.
        Transfer* t = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
        if (t != nullptr) {
          asio::post(self->strand, [weak = self->weak_from_this(), id = t->id, ec] {
            if (auto impl = weak.lock())
              impl->Finish(id, Fail("cannot watch socket: " + ec.message(), ErrorKind::Upstream));
          });
        }
        return 0;
      }
      it = self->sockets.emplace(s, std::move(w)).first;
    }
    it->second->wanted = what;
    // Arming from inside curl's callback is safe: completions run later, on the strand.
    self->Arm(s, it->second);
    return 0;
  }

  // curl asks for one timer: "call me back in timeoutMs", or -1 for none. Setting the timer for
  // every exchange would cost a system call each time, and most of those timers are only the
  // 60-second limit of one more exchange, due later than the timer already set. So a timer set
  // for an earlier time is kept, a zero timeout runs curl as soon as the strand is free, and
  // "none" leaves the timer set; a timer that fires early costs one call to curl, after which
  // the timer is set anew from curl's own next time-out.
  static int OnTimer(CURLM*, long timeoutMs, void* userp) {
    auto* self = static_cast<CurlPool*>(userp);
    if (timeoutMs < 0) return 0;
    if (timeoutMs == 0) {
      asio::defer(self->strand, [weak = self->weak_from_this()] {
        if (auto impl = weak.lock()) impl->Act(CURL_SOCKET_TIMEOUT, 0);
      });
      return 0;
    }
    self->ArmTimer(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
    return 0;
  }

  void ArmTimer(std::chrono::steady_clock::time_point due) {
    if (timerSet && timerDue <= due) return;
    timerSet = true;
    timerDue = due;
    uint64_t generation = ++timerGeneration;
    timer.expires_at(due);
    timer.async_wait([weak = weak_from_this(), generation](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self || generation != self->timerGeneration) return;  // replaced by an earlier one
      self->timerSet = false;
      if (ec) return;
      self->Act(CURL_SOCKET_TIMEOUT, 0);
      long next = -1;
      if (self->multi != nullptr && curl_multi_timeout(self->multi, &next) == CURLM_OK &&
          next >= 0) {
        self->ArmTimer(std::chrono::steady_clock::now() + std::chrono::milliseconds(next));
      }
    });
  }

  // Ends every transfer in flight (with an error when `notify`) and closes the pool.
  void Shutdown(bool notify = true) {
    if (multi == nullptr) return;
    for (auto& [id, t] : transfers) curl_multi_remove_handle(multi, t->easy);
    auto ending = std::move(transfers);
    transfers.clear();
    for (auto& [id, t] : ending) {
      Completion complete = std::move(t->complete);
      t.reset();
      if (notify) complete(Fail("http client closed", ErrorKind::Upstream));
    }
    timer.cancel();
    curl_multi_cleanup(multi);  // closes idle connections; may report CURL_POLL_REMOVE first
    multi = nullptr;
    for (auto& [s, w] : sockets) {
      w->live = false;
      w->descriptor.release();
    }
    sockets.clear();
  }

  asio::io_context& io;
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;  // bound to the strand, so its handler runs there
  bool timerSet = false;     // a wait is pending on `timer`, due at `timerDue`
  std::chrono::steady_clock::time_point timerDue;
  uint64_t timerGeneration = 0;  // tells the current wait from the ones it replaced
  CURLM* multi = nullptr;
  std::atomic<uint64_t> nextId{1};
  std::unordered_map<uint64_t, std::unique_ptr<Transfer>> transfers;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets;
  std::unordered_set<curl_socket_t> connections;  // opened by OnOpenSocket, not yet closed
};

std::string ReplyOverCapText(size_t maxReplyBytes) {
  return "reply exceeds " + std::to_string(maxReplyBytes) + " bytes";
}

// PooledClient's exchanges on libcurl. A GET always goes on a connection of its own.
asio::awaitable<Result<ClientReply>> SendOn(CurlPool& pool, std::string_view method,
                                            std::string url, std::string contentType,
                                            std::string body, std::chrono::nanoseconds timeout,
                                            size_t maxReplyBytes) {
  auto t = std::make_unique<Transfer>();
  t->url = std::move(url);
  t->requestBody = std::move(body);
  t->maxBody = maxReplyBytes;
  t->isDelete = method == "DELETE";
  const bool post = method == "POST";
  // The pool is reached through a raw pointer: a coroutine frame holding it would keep it alive
  // through its own pending completion.
  CurlPool* impl = &pool;
  co_return co_await AwaitReply<Result<ClientReply>>(
      [impl, &t, &contentType, post, timeout](auto handler) {
        impl->Start(std::move(t), post, contentType, timeout, std::move(handler));
      });
}

// In-flight exchanges complete with an error; the strand keeps the pool alive until then.
template class PooledClient<CurlPool>;

}  // namespace platform::http
