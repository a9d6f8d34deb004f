/*
 * Makes a UUID by drawing 16 random bytes, overwriting the six bits that mark version and variant,
 * and spelling the rest as hex. The system call is tried first and the device file only where that
 * call is unavailable. Failure of both comes back as an error, with no weaker source behind them.
 */
#include "platform/uuid.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace platform {
namespace {

// getrandom() only fails this way on kernels older than 3.17 or under seccomp filters that
// forbid it; /dev/urandom is then the same pool by another door.
bool FillFromUrandom(uint8_t* out, size_t n) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    // End of file or a real error stops the loop; the short count then makes the result false.
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  return got == n;
}

Result<void> FillRandom(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r >= 0) {
      // A call may deliver fewer bytes than asked, so the next one continues after them.
      got += static_cast<size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == ENOSYS || errno == EPERM) {
      // Refills the whole buffer from its start, whatever got has reached.
      if (FillFromUrandom(out, n)) return {};
      return Fail("no secure random source: /dev/urandom unreadable");
    }
    return Fail(std::string("getrandom: ") + std::strerror(errno));
  }
  return {};
}

}  // namespace

Result<std::string> NewUuidV4() {
  std::array<uint8_t, 16> b;
  if (auto filled = FillRandom(b.data(), b.size()); !filled) {
    return std::unexpected(filled.error());
  }
  // The low four bits stay random: AB becomes 4B.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[b[i] >> 4]);
    text.push_back(kHex[b[i] & 0x0f]);
  }
  return text;
}

}  // namespace platform
