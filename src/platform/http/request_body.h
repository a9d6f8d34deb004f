// How the server's read of an unfinished request takes memory: in steps that follow what has
// arrived, never the whole announced length up front, so that what a connection holds is what
// its caller has sent (and what the server's budget of buffered bytes counts).
#pragma once

#include <algorithm>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace platform::http {

// The capacity a store that holds `size` bytes in `capacity` grows to for `extra` more: the same
// when they fit; otherwise a quarter more than it holds (4 KiB to 64 KiB more), and at least what
// is needed. Capacity stays within a quarter (and 64 KiB) of what arrived, for some more copying
// than doubling would cost.
constexpr size_t GrownCapacity(size_t size, size_t capacity, size_t extra) {
  const size_t needed = size + extra;
  if (needed <= capacity) return capacity;
  return std::max(needed, size + std::clamp<size_t>(size / 4, 4096, 65536));
}

// Beast's string_body with the growth above: a request body's string is not reserved at the
// length its header announces (1 MiB for a few bytes sent would otherwise be taken at once), and
// it never grows past that length.
struct GrowingStringBody {
  using value_type = std::string;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      ec = {};
      if (length && *length > body_.max_size()) {
        ec = boost::beast::http::error::buffer_overflow;
        return;
      }
      announced_ = length ? static_cast<size_t>(*length) : body_.max_size();
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      const size_t extra = boost::beast::buffer_bytes(buffers);
      const size_t size = body_.size();
      if (extra > body_.max_size() - size) {
        ec = boost::beast::http::error::buffer_overflow;
        return 0;
      }
      if (size + extra > body_.capacity()) {
        // std::string's own reserve at least doubles; a fresh string takes the capacity asked.
        const size_t capacity = std::max(
            size + extra, std::min(announced_, GrownCapacity(size, body_.capacity(), extra)));
        std::string grown;
        grown.reserve(capacity);
        grown.append(body_);
        body_.swap(grown);
      }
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
    size_t announced_ = 0;
  };
};

}  // namespace platform::http
