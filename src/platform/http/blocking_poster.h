// A delivery thread's HTTP exchange (the analytics batches): one blocking JSON POST at a time on
// a reused libcurl handle (so the connection is kept alive between batches). It runs libcurl's
// multi interface only so that Interrupt(), from another thread, ends a transfer at once rather
// than after its time limit. The handles stay behind a pointer to implementation, so that only
// this part of platform/http sees libcurl.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace platform::http {

struct PostOutcome {
  bool replied = false;  // a whole reply arrived; otherwise `error` holds the transport cause
  int status = 0;
  std::optional<std::chrono::milliseconds> retryAfter;
  std::string error;
  bool stopped = false;  // ended by Interrupt()
};

class BlockingPoster {
 public:
  // `userAgent` names the caller in every request.
  explicit BlockingPoster(std::string userAgent);
  ~BlockingPoster();
  BlockingPoster(const BlockingPoster&) = delete;
  BlockingPoster& operator=(const BlockingPoster&) = delete;

  // `timeout` covers connecting, sending and reading the whole reply. Nothing of the request
  // (the body holds the project key) appears in the outcome.
  PostOutcome Post(const std::string& url, const std::string& body,
                   std::chrono::milliseconds timeout);

  // Thread-safe. Ends the current Post, and makes every later one fail at once.
  void Interrupt();

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
};

}  // namespace platform::http
