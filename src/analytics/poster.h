// The analytics delivery thread's HTTP exchange: one blocking JSON POST at a time on a reused
// libcurl handle (so the connection is kept alive between batches). It runs libcurl's multi
// interface only so that Interrupt(), from another thread, ends a transfer at once rather than
// after its time limit.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

namespace analytics {

struct PostOutcome {
  bool replied = false;  // a whole reply arrived; otherwise `error` holds the transport cause
  int status = 0;
  std::optional<std::chrono::milliseconds> retryAfter;
  std::string error;
  bool stopped = false;  // ended by Interrupt()
};

class BatchPoster {
 public:
  BatchPoster();
  ~BatchPoster();
  BatchPoster(const BatchPoster&) = delete;
  BatchPoster& operator=(const BatchPoster&) = delete;

  // `timeout` covers connecting, sending and reading the whole reply. Nothing of the request
  // (the body holds the project key) appears in the outcome.
  PostOutcome Post(const std::string& url, const std::string& body,
                   std::chrono::milliseconds timeout);

  // Thread-safe. Ends the current Post, and makes every later one fail at once.
  void Interrupt();

 private:
  CURL* easy_;
  CURLM* multi_;
  std::atomic<bool> interrupted_{false};
};

}  // namespace analytics
