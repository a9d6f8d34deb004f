// A native query that the client can run: the two query records of this package implement it.
// A record describes the request only; the route that sends it decodes the reply.
#pragma once

#include <string>
#include <string_view>

#include "platform/json/encode.h"
#include "platform/result.h"

namespace druid {

class Query {
 public:
  virtual ~Query() = default;
  // Fills the members that name the query kind, just before the record is encoded.
  virtual void setup() = 0;
  // The record as JSON; `indent` 0 is compact, 2 is the debug form. An error when the record
  // nests deeper than the JSON writer writes, so that no partial body is sent.
  virtual platform::Result<std::string> encode(int indent) const = 0;
  // The body to send: encode(indent) while its text stays within `maxIndentedBytes`, the compact
  // text past that. Written here from encode(); a record that can stop an indented text at the
  // limit writes it so instead. 0: no limit.
  virtual platform::Result<platform::json::Encoded> encodeBody(int indent,
                                                               size_t maxIndentedBytes) const {
    auto text = encode(indent);
    if (!text) return std::unexpected(text.error());
    if (indent == 0 || maxIndentedBytes == 0 || text->size() <= maxIndentedBytes) {
      return platform::json::Encoded{std::move(*text), indent != 0};
    }
    auto compact = encode(0);
    if (!compact) return std::unexpected(compact.error());
    return platform::json::Encoded{std::move(*compact), false};
  }
};

}  // namespace druid
