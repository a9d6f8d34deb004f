/*
 * Sends a JSON body by POST and reduces the exchange to a PostOutcome: a status with an optional
 * retry delay, or an error text. Post sets up the one easy handle anew for each call, adds it to
 * the multi handle and drives it in a loop until curl reports the transfer done or the interrupt
 * flag is seen. During that loop OnHeader writes the retry delay straight into the outcome Post
 * will return. Post calls must not overlap, as they share both handles without a lock; only the
 * atomic flag and curl's wake-up are used from another thread.
 */
#include "platform/http/blocking_poster.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <ctime>
#include <mutex>
#include <string_view>
#include <utility>

namespace platform::http {
namespace {

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Retry-After is either delay-seconds or an HTTP date.
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
  // Digits must fill the whole value: "120" gives 120000 ms, "200000" is capped at a day (86400
  // s), and "-5" gives nothing. A date stops the parse early and goes on to curl_getdate.
  if (ec == std::errc() && end == v.data() + v.size()) {
    if (seconds < 0) return std::nullopt;
    return std::chrono::milliseconds(std::min<int64_t>(seconds, 86'400) * 1000);
  }
  const std::string text(v);
  const time_t when = curl_getdate(text.c_str(), nullptr);
  if (when < 0) return std::nullopt;
  const time_t now = std::time(nullptr);
  // A date 30 s ahead gives 30000 ms; one already past gives 0, which is still a value and not "no
  // header".
  return std::chrono::milliseconds(std::clamp<int64_t>(when - now, 0, 86'400) * 1000);
}

// curl passes one header line at a time, without a terminating null. Any return other than the
// full byte count would make curl abort the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  std::string_view line(data, n);
  constexpr std::string_view kName = "retry-after:";
  if (line.size() > kName.size() &&
      std::equal(kName.begin(), kName.end(), line.begin(),
                 [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    static_cast<PostOutcome*>(user)->retryAfter = ParseRetryAfter(line.substr(kName.size()));
  }
  return n;
}

// The reply body is not used: a status says all we act on, and not echoing it keeps whatever
// the server chose to put there out of our log.
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

struct BlockingPoster::Handles {
  std::string userAgent;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::atomic<bool> interrupted{false};
};

BlockingPoster::BlockingPoster(std::string userAgent) : handles_(std::make_unique<Handles>()) {
  GlobalInitOnce();
  handles_->userAgent = std::move(userAgent);
  handles_->easy = curl_easy_init();
  handles_->multi = curl_multi_init();
}

BlockingPoster::~BlockingPoster() {
  if (handles_->multi) curl_multi_cleanup(handles_->multi);
  if (handles_->easy) curl_easy_cleanup(handles_->easy);
}

void BlockingPoster::Interrupt() {
  // The flag is set before the wake-up, so the woken loop finds it. It is never cleared, which is
  // what makes later Posts fail.
  handles_->interrupted = true;
  if (handles_->multi) curl_multi_wakeup(handles_->multi);
}

PostOutcome BlockingPoster::Post(const std::string& url, const std::string& body,
                                 std::chrono::milliseconds timeout) {
  CURL* const easy = handles_->easy;
  CURLM* const multi = handles_->multi;
  const std::atomic<bool>& interrupted = handles_->interrupted;
  PostOutcome out;
  if (!easy || !multi) {
    out.error = "could not create an HTTP handle";
    return out;
  }
  if (interrupted) {
    out.error = "client stopped";
    out.stopped = true;
    return out;
  }
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  char errorText[CURL_ERROR_SIZE] = {0};

  // Drops the previous call's options, several of which point at that call's locals; live
  // connections survive a reset.
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, handles_->userAgent.c_str());
  // curl does not copy the body; it stays valid because Post blocks until the transfer ends. The
  // explicit size lets it contain null bytes.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Connecting gets at most 5 s of the limit: 30000 ms gives 5000, 2000 ms stays 2000.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min<int64_t>(timeout.count(), 5000)));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &out);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, DiscardBody);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);

  CURLcode result = CURLE_OK;
  bool finished = false;
  curl_multi_add_handle(multi, easy);
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        finished = true;
      }
    }
    // A finished transfer counts even if the interrupt came meanwhile. An interrupt just after
    // this check is not lost: the wake-up makes the next poll return at once.
    if (finished || running == 0 || interrupted) break;
    // Returns on socket activity, curl's own next timeout, or Interrupt()'s wake-up.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // Detaching ends an unfinished transfer and lets the next Post add the handle again; only then
  // may the header list be freed.
  curl_multi_remove_handle(multi, easy);
  curl_slist_free_all(headers);

  if (!finished) {
    // OnHeader may have stored a delay before the transfer broke off; an outcome without a reply
    // carries none.
    out.retryAfter.reset();
    out.stopped = interrupted;
    out.error = out.stopped ? "client stopped" : "transfer did not complete";
    return out;
  }
  if (result != CURLE_OK) {
    out.retryAfter.reset();
    out.error = errorText[0] ? errorText : curl_easy_strerror(result);
    return out;
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // Any status counts as a reply, a 503 included; judging it is left to the caller.
  out.replied = true;
  out.status = static_cast<int>(status);
  return out;
}

}  // namespace platform::http
