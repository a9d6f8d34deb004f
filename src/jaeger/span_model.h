// The replies of the routes under /jaeger: the envelope every one of them answers in, and the
// trace, span and key-value records as the tools that speak this query API read them, with the
// pure reshaping of Druid's rows into them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json/json.h"
#include "platform/result.h"
#include "spans/span_rows.h"

namespace jaeger {

// The success envelope; errors share the service's error envelope (replies::handleError).
template <class T>
struct Envelope {
  std::vector<T> data;
  int64_t total = 0;
  int64_t limit = 0;
  int64_t offset = 0;
  platform::json::Value errors;  // always null
};

template <class T>
Envelope<T> Enveloped(std::vector<T> data) {
  Envelope<T> e;
  e.total = static_cast<int64_t>(data.size());
  e.data = std::move(data);
  return e;
}

struct Operation {
  std::string name;
  std::string spanKind;  // "" for a Kind outside the five
};

struct Dependency {
  std::string parent;
  std::string child;
  int64_t callCount = 0;
};

// A typed tag: `value` is a text for "string", a boolean for "bool", a number for "int64".
struct KeyValue {
  std::string key;
  std::string type;
  platform::json::Value value;
};

struct Reference {
  std::string refType;  // CHILD_OF or FOLLOWS_FROM
  std::string traceID;
  std::string spanID;
};

struct Log {
  int64_t timestamp = 0;
  std::vector<KeyValue> fields;
};

struct Span {
  std::string traceID;
  std::string spanID;
  int64_t flags = 1;  // sampled: every stored span was
  std::string operationName;
  std::vector<Reference> references;
  int64_t startTime = 0;  // microseconds since the epoch
  int64_t duration = 0;   // microseconds
  std::vector<KeyValue> tags;
  std::vector<Log> logs;  // none are stored
  std::string processID;
  platform::json::Value warnings;  // always null
};

struct Process {
  std::string serviceName;
  std::vector<KeyValue> tags;
};

struct Trace {
  std::string traceID;
  std::vector<Span> spans;
  std::map<std::string, Process> processes;
  platform::json::Value warnings;  // always null
};

// The rows of SQL replies in the "array" format, the header row dropped.
platform::Result<std::vector<std::string>> ReshapeNames(const std::string& body);
platform::Result<std::vector<Operation>> ReshapeOperations(const std::string& body);
platform::Result<std::vector<Dependency>> ReshapeDependencies(const std::string& body);

// The traces of span records, each span's tags as the view shows them, one process per service.
std::vector<Trace> TracesOf(spans::ScanRecords records);

// The spans of a compactedList scan reply as traces, grouped and ordered as
// spans::ReadScanRecords does.
platform::Result<std::vector<Trace>> ReshapeTraces(const std::string& body,
                                                   const std::vector<std::string>* order = nullptr);

}  // namespace jaeger

template <class T>
struct platform::json::Shape<jaeger::Envelope<T>> {
  using E = jaeger::Envelope<T>;
  static constexpr auto fields = std::make_tuple(
      Member("data", &E::data), Member("total", &E::total), Member("limit", &E::limit),
      Member("offset", &E::offset), Member("errors", &E::errors));
};

template <>
struct platform::json::Shape<jaeger::Operation> {
  using T = jaeger::Operation;
  static constexpr auto fields =
      std::make_tuple(Member("name", &T::name), Member("spanKind", &T::spanKind));
};

template <>
struct platform::json::Shape<jaeger::Dependency> {
  using T = jaeger::Dependency;
  static constexpr auto fields = std::make_tuple(
      Member("parent", &T::parent), Member("child", &T::child), Member("callCount", &T::callCount));
};

template <>
struct platform::json::Shape<jaeger::KeyValue> {
  using T = jaeger::KeyValue;
  static constexpr auto fields =
      std::make_tuple(Member("key", &T::key), Member("type", &T::type), Member("value", &T::value));
};

template <>
struct platform::json::Shape<jaeger::Reference> {
  using T = jaeger::Reference;
  static constexpr auto fields = std::make_tuple(
      Member("refType", &T::refType), Member("traceID", &T::traceID), Member("spanID", &T::spanID));
};

template <>
struct platform::json::Shape<jaeger::Log> {
  using T = jaeger::Log;
  static constexpr auto fields =
      std::make_tuple(Member("timestamp", &T::timestamp), Member("fields", &T::fields));
};

template <>
struct platform::json::Shape<jaeger::Span> {
  using T = jaeger::Span;
  static constexpr auto fields = std::make_tuple(
      Member("traceID", &T::traceID), Member("spanID", &T::spanID), Member("flags", &T::flags),
      Member("operationName", &T::operationName), Member("references", &T::references),
      Member("startTime", &T::startTime), Member("duration", &T::duration),
      Member("tags", &T::tags), Member("logs", &T::logs), Member("processID", &T::processID),
      Member("warnings", &T::warnings));
};

template <>
struct platform::json::Shape<jaeger::Process> {
  using T = jaeger::Process;
  static constexpr auto fields =
      std::make_tuple(Member("serviceName", &T::serviceName), Member("tags", &T::tags));
};

template <>
struct platform::json::Shape<jaeger::Trace> {
  using T = jaeger::Trace;
  static constexpr auto fields =
      std::make_tuple(Member("traceID", &T::traceID), Member("spans", &T::spans),
                      Member("processes", &T::processes), Member("warnings", &T::warnings));
};
