// The memory of big requests: kept for the next one on the same thread, within a bound, and given
// back to the system once big requests stop.
//
// A big reply passes through three big blocks (the Druid reply's text, its rows, the API reply's
// text). Mapped fresh for each request and unmapped when freed, every page of them is faulted in
// and cleared again each time: about 3,000 page faults and most of the time the service adds to a
// 4 MB reply. So blocks below kOwnMappingBytes come from the loop thread's heap, where the next
// request on the thread finds them resident, and malloc keeps at most kKeptTopOfHeap of free
// memory at the top of each heap. Free memory is given back by malloc_trim: at once when the
// process holds more than kKeptPerLoopThread a loop thread over what the last trim left (a burst:
// many big requests at once), else once kIdleBeforeTrim has passed without a big request on the
// thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>

namespace platform {

// Replies of at least this many bytes make the end of a request look after the heaps.
inline constexpr size_t kTrimAfterReplyBytes = 1 << 20;
// Blocks of this size and more are mappings of their own, returned to the system when freed
// (malloc's largest threshold: half its heap size).
inline constexpr size_t kOwnMappingBytes = size_t{32} << 20;
// What the process may keep resident over what its last trim left, per loop thread. One thread
// may keep more, up to kKeptTopOfHeap: the three blocks of a 4 MB reply (12 MB) fit there.
inline constexpr size_t kKeptPerLoopThread = size_t{8} << 20;
// A heap gives back the free memory at its top once this much of it is free.
inline constexpr size_t kKeptTopOfHeap = size_t{16} << 20;
// Big requests kept apart by this much are not a burst: the memory goes back in between.
inline constexpr std::chrono::seconds kIdleBeforeTrim{10};

// Sets malloc's thresholds for the above, and how many loop threads the bound counts (at least
// one). Once, before the loop threads start.
void ConfigureHeap(unsigned loopThreads);

// Counts bytes of a Druid reply received on this thread, read in full or cut short.
void NoteReplyBytes(size_t bytes);

// Counts bytes that the read of a big request (a header or body past the part a connection reads
// outside the server's budget, served or refused) gave back on this thread: a flood of them
// leaves as many free pages behind as big replies do.
void NoteRequestBytes(size_t bytes);

// At the end of a request on the thread that runs `loop`, whose own reply had `answeredBytes`:
// when that reply, or the Druid replies and big requests this thread counted since, reached
// kTrimAfterReplyBytes, trims the heaps at once if the process holds more than the bound over what
// the last trim left, and otherwise has them trimmed once the thread has seen no big request for
// kIdleBeforeTrim.
void TrimAfterRequest(size_t answeredBytes, const boost::asio::any_io_executor& loop);

}  // namespace platform
