// The JSON layer as it stood before broker replies were read through simdjson: the reader, the
// decoder's templates, the writer and its number and string texts, copied unchanged but for this
// namespace. It is the oracle of the differential test (tests/differential) and the "before"
// column of bench/scan_decode_bench: both check that the service's reading and writing give the
// same bytes and error texts as this code did. Never linked into the service.
//
// The records' declarations, the tree of values and RawList are data, not reading or writing:
// the oracle uses the service's own, so that both decode into the very same types.
#pragma once

#include "platform/json/record.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/result.h"

namespace json_oracle {

using platform::Fail;
using platform::Result;
using platform::json::Array;
using platform::json::HasShape;
using platform::json::IsEmpty;
using platform::json::IsOptional;
using platform::json::IsSharedPtr;
using platform::json::IsStringMap;
using platform::json::IsVector;
using platform::json::Number;
using platform::json::Object;
using platform::json::OmitEmpty;
using platform::json::RawList;
using platform::json::Shape;
using platform::json::Value;

}  // namespace json_oracle
