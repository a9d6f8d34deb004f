// The reply helpers every API family's handlers use: writeJSON for a result, handleError for the
// error reply (the JSON envelope, or plain text where the family's callers read that), and
// StatusOf, the one table of each family's status for an error kind.
// Below the families, so that they share it without including one another.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "platform/http/types.h"
#include "platform/json/json.h"
#include "platform/result.h"

namespace replies {

using platform::http::Request;
using platform::http::Response;

struct structuredError {
  int Code = 0;
  std::string Msg;
};

// The body of every error reply; only `errors` ever carries anything.
struct structuredResponse {
  platform::json::Value Data;
  int64_t Total = 0;
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::vector<structuredError> Errors;
};

}  // namespace replies

template <>
struct platform::json::Shape<replies::structuredError> {
  static constexpr auto fields =
      std::make_tuple(Member("code", &replies::structuredError::Code, OmitEmpty),
                      Member("msg", &replies::structuredError::Msg));
};

template <>
struct platform::json::Shape<replies::structuredResponse> {
  static constexpr auto fields =
      std::make_tuple(Member("data", &replies::structuredResponse::Data),
                      Member("total", &replies::structuredResponse::Total),
                      Member("limit", &replies::structuredResponse::Limit),
                      Member("offset", &replies::structuredResponse::Offset),
                      Member("errors", &replies::structuredResponse::Errors));
};

namespace replies {

// A successful reply: `result` as JSON, indented by four blanks when the `pretty` parameter is
// set to anything but "false".
template <class T>
void writeJSON(Response& response, const Request& request, const T& result) {
  const std::string& pretty = request.query("pretty");
  int indent = !pretty.empty() && pretty != "false" ? 4 : 0;
  response.headers.set("Content-Type", "application/json");
  // Moved, not appended, into an empty body: a big reply is not copied once more.
  std::string json = platform::json::Encode(result, indent);
  if (response.body.empty()) {
    response.body = std::move(json);
  } else {
    response.body += json;
  }
}

// The API families. Each answers a failure with the status its kind has in that family;
// StatusOf is the one place that says which.
enum class Family {
  ApiV1,   // every failure a 400 but an overload (503) and a caller that left (499)
  Jaeger,  // 400 bad parameter, 404 not found, 500 Druid's failures, 503 overload, 499 gone
  // 400 bad parameter, 404 not found, 500 Druid's failures, 504 Druid's time-out, 429 overload
  // (a full query queue), 499 gone; its bodies are the message as plain text, no envelope.
  Tempo,
};

int StatusOf(Family family, platform::ErrorKind kind);

// Writes the error reply when there is an error, with the status `family` gives its kind (an
// overload adds Retry-After: 1; a 500 is logged), and tells whether it did; the caller returns at
// once when it did. The body is the envelope, or for Family::Tempo the message and a line feed.
bool handleError(Response& response, const platform::Error* error, Family family = Family::ApiV1);

template <class T>
bool handleError(Response& response, const platform::Result<T>& result,
                 Family family = Family::ApiV1) {
  return handleError(response, result ? nullptr : &result.error(), family);
}

// What almost every endpoint does: parse the request into its parameter record, run one query
// function with it, and answer its result or the first error.
template <class Parse, class Run>
boost::asio::awaitable<void> parseRunAnswer(Request& request, Response& response, Parse parse,
                                            Run run) {
  auto params = parse(request);
  if (handleError(response, params)) co_return;
  auto result = co_await run(std::move(*params));
  if (handleError(response, result)) co_return;
  writeJSON(response, request, *result);
}

}  // namespace replies
