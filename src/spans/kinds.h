// The span kinds: the names the APIs use (and the parameter records carry) and the `Kind` texts
// Druid stores them as, OpenTelemetry's numbering. Parsers check a name here and keep it; the
// statement and body builders turn it into the stored text here.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace spans {

enum class SpanKind { Internal, Server, Client, Producer, Consumer };

inline constexpr std::array<SpanKind, 5> kSpanKinds = {
    SpanKind::Internal, SpanKind::Server, SpanKind::Client, SpanKind::Producer, SpanKind::Consumer};

// internal, server, client, producer, consumer.
std::string_view KindName(SpanKind kind);
// '1' to '5' in the same order.
std::string_view StoredKind(SpanKind kind);

// The kind of an API name, exact letter case; nullopt for any other text.
std::optional<SpanKind> KindNamed(std::string_view name);
// The kind of a stored `Kind` text; nullopt for a text outside the five.
std::optional<SpanKind> KindStored(std::string_view stored);

// `Kind = '<stored text>'` for the kind named `name`, for a WHERE clause. A name outside the five
// (which every parser refuses) gives FALSE, so that such a record narrows a statement to no span
// rather than widening it to every kind.
std::string KindSqlCondition(std::string_view name);

}  // namespace spans
