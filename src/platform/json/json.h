// The one JSON layer of the service: a dynamic value, a parser, a writer with the exact output
// rules of every body we send (API replies, Druid request bodies, log fields), and a record decoder
// with the reader rules we rely on for broker replies.
//
// Records declare their JSON shape once, by specialising `Shape<T>`:
//
//   template <> struct platform::json::Shape<UsageItem> {
//     static constexpr auto fields = std::make_tuple(
//         Member("time", &UsageItem::Time, OmitEmpty),
//         Member("timestamp", &UsageItem::Timestamp),
//         Member("count", &UsageItem::Count));
//   };
//
// and both `Encode` and `Decode` walk that declaration.
#pragma once

#include "platform/json/decode.h"
#include "platform/json/encode.h"
#include "platform/json/record.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
