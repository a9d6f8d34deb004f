// The trace-by-id routes under /tempo.
#include <fmt/format.h>

#include "replies/replies.h"
#include "spans/trace_scan.h"
#include "tempo/handlers.h"
#include "tempo/otlp.h"
#include "tempo/params.h"
#include "tempo/queries.h"

namespace tempo {

using replies::Family;
using replies::handleError;

namespace {

const std::string& partialMessage() {
  static const std::string message =
      fmt::format("trace reached the most spans one read holds ({}): spans may be missing",
                  spans::kMaxTraceSpans);
  return message;
}

void setBody(Response& response, Format format, std::string body) {
  response.headers.set("Content-Type",
                       format == Format::Protobuf ? "application/protobuf" : "application/json");
  response.body = std::move(body);
}

}  // namespace

boost::asio::awaitable<void> TraceV1(druid::Client& client, Request& request, Response& response) {
  auto params = ParseTraceRequest(request);
  if (handleError(response, params, Family::Tempo)) co_return;
  auto read = co_await GetTrace(client, std::move(*params));
  if (handleError(response, read, Family::Tempo)) co_return;
  if (read->spans.empty()) {
    // Not found: no body at all, which the data source takes for "try elsewhere".
    response.status = 404;
    co_return;
  }
  if (read->partial) {
    // This form has no way to say that spans are missing; v2 answers the same trace as PARTIAL.
    response.status = 422;
    response.headers.set("Content-Type", "text/plain; charset=utf-8");
    response.headers.set("X-Content-Type-Options", "nosniff");
    response.body = partialMessage() + "\n";
    co_return;
  }
  const otlp::Trace trace = otlp::TraceOf(read->spans);
  const Format format = FormatOf(request);
  setBody(response, format,
          format == Format::Protobuf ? otlp::EncodeTracesData(trace) : otlp::TraceJsonV1(trace));
}

boost::asio::awaitable<void> TraceV2(druid::Client& client, Request& request, Response& response) {
  auto params = ParseTraceRequest(request);
  if (handleError(response, params, Family::Tempo)) co_return;
  auto read = co_await GetTrace(client, std::move(*params));
  if (handleError(response, read, Family::Tempo)) co_return;
  // Unknown: 200 with an empty trace, which the data source reports as not found.
  const otlp::Trace trace = otlp::TraceOf(read->spans);
  const std::string message = read->partial ? partialMessage() : std::string();
  const Format format = FormatOf(request);
  setBody(response, format,
          format == Format::Protobuf ? otlp::EncodeTraceByIdResponse(trace, read->partial, message)
                                     : otlp::TraceJsonV2(trace, read->partial, message));
}

}  // namespace tempo
