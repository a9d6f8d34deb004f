// A Beast body that reads a reply into a std::string which keeps json::kReplyPadding bytes of room
// past its end, so that the JSON layer's fast reader takes a broker reply where it lies instead of
// copying it. Otherwise it is Beast's string_body: one reservation when the length is announced.
#pragma once

#include <algorithm>
#include <boost/optional.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/http/string_body.h"
#include "platform/json/reply_reader.h"

namespace platform::http {

struct ReplyPaddingGrowth {
  static constexpr size_t kRoom = json::kReplyPadding;

  void init(const boost::optional<std::uint64_t>& length, std::string& body) {
    if (length) body.reserve(static_cast<size_t>(*length) + kRoom);
  }

  // A reply of unannounced length (chunked) grows by doubling, as string_body's does, but never up
  // to the last byte of its room.
  void makeRoom(std::string& body, size_t needed) {
    needed += kRoom;
    if (body.capacity() < needed) body.reserve(std::max(needed, 2 * body.capacity()));
  }
};

using PaddedStringBody = StringBodyGrownBy<ReplyPaddingGrowth>;

}  // namespace platform::http
