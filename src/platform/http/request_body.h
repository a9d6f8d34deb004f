// How the server's read of an unfinished request takes memory: in steps that follow what has
// arrived, never the whole announced length up front, so that what a connection holds is what
// its caller has sent (and what the server's budget of buffered bytes counts).
#pragma once

#include <algorithm>
#include <boost/optional.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/http/string_body.h"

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
struct ArrivalGrowth {
  static constexpr size_t kRoom = 0;

  void init(const boost::optional<std::uint64_t>& length, std::string& body) {
    announced_ = length ? static_cast<size_t>(*length) : body.max_size();
  }

  void makeRoom(std::string& body, size_t needed) {
    if (needed <= body.capacity()) return;
    // std::string's own reserve at least doubles; a fresh string takes the capacity asked.
    const size_t size = body.size();
    const size_t capacity =
        std::max(needed, std::min(announced_, GrownCapacity(size, body.capacity(), needed - size)));
    std::string grown;
    grown.reserve(capacity);
    grown.append(body);
    body.swap(grown);
  }

 private:
  size_t announced_ = 0;
};

using GrowingStringBody = StringBodyGrownBy<ArrivalGrowth>;

}  // namespace platform::http
