// A native query that the client can run: the two query records of this package implement it.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace godruid {

class Query {
 public:
  virtual ~Query() = default;
  // Fills the members that name the query kind, just before the record is encoded.
  virtual void setup() = 0;
  // The record as JSON; `indent` 0 is compact, 2 is the debug form. An error when the record
  // nests deeper than the JSON writer writes, so that no partial body is sent.
  virtual platform::Result<std::string> encode(int indent) const = 0;
  // Decodes the broker's reply into the record's QueryResult. The body is read where it lies when
  // its string keeps room past its end (platform::json::DecodeReply).
  virtual platform::Result<void> onResponse(const std::string& body) = 0;
};

}  // namespace godruid
