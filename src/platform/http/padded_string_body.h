// A Beast body that reads a reply into a std::string which keeps json::kReplyPadding bytes of room
// past its end, so that the JSON layer's fast reader takes a broker reply where it lies instead of
// copying it. Otherwise it is Beast's string_body: one reservation when the length is announced.
#pragma once

#include <algorithm>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/json/reply_reader.h"

namespace platform::http {

struct PaddedStringBody {
  using value_type = std::string;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      ec = {};
      if (!length) return;
      if (*length > body_.max_size() - json::kReplyPadding) {
        ec = boost::beast::http::error::buffer_overflow;
        return;
      }
      body_.reserve(static_cast<size_t>(*length) + json::kReplyPadding);
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      const size_t extra = boost::beast::buffer_bytes(buffers);
      const size_t size = body_.size();
      if (extra > body_.max_size() - json::kReplyPadding - size) {
        ec = boost::beast::http::error::buffer_overflow;
        return 0;
      }
      // A reply of unannounced length (chunked) grows by doubling, as string_body's does, but
      // never up to the last byte of its room.
      const size_t needed = size + extra + json::kReplyPadding;
      if (body_.capacity() < needed) body_.reserve(std::max(needed, 2 * body_.capacity()));
      body_.resize(size + extra);
      char* dest = body_.data() + size;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        std::memcpy(dest, b.data(), b.size());
        dest += b.size();
      }
      ec = {};
      return extra;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace platform::http
