// A Beast body that reads into a std::string, as Beast's string_body does, but with the string's
// growth left to a policy: the reply reader's keeps room past the end for the JSON layer, the
// server's grows with what has arrived. What is the same for both (the limit checks, the copy of
// each piece) is here.
//
// A Growth has `static constexpr size_t kRoom` (bytes kept free past the end, counted against
// the string's max_size), `void init(const boost::optional<std::uint64_t>& length,
// std::string& body)` (once the length is known or known to be absent) and
// `void makeRoom(std::string& body, size_t needed)` (before the string grows to `needed`).
#pragma once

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

template <class Growth>
struct StringBodyGrownBy {
  using value_type = std::string;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      ec = {};
      if (length && *length > body_.max_size() - Growth::kRoom) {
        ec = boost::beast::http::error::buffer_overflow;
        return;
      }
      growth_.init(length, body_);
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      const size_t extra = boost::beast::buffer_bytes(buffers);
      const size_t size = body_.size();
      if (extra > body_.max_size() - Growth::kRoom - size) {
        ec = boost::beast::http::error::buffer_overflow;
        return 0;
      }
      growth_.makeRoom(body_, size + extra);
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
    Growth growth_;
  };
};

}  // namespace platform::http
