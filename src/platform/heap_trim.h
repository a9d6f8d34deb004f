// Returning the memory of a big request to the system once the request is over.
//
// Blocks of a MiB or more are mappings of their own (main.cpp) and go back when freed, but the
// many small blocks a big reply decodes into (one per text, per row) come from the loop thread's
// heap, which malloc only shrinks from its top: one small block still in use above them (an idle
// connection's bookkeeping, a queued log line) keeps all of them resident. So at the end of a
// request that answered a big reply, or after a big Druid reply came in on the thread, malloc is
// asked to release every free page.
#pragma once

#include <cstddef>

namespace platform {

// Replies of at least this many bytes make the end of a request trim the heaps.
inline constexpr size_t kTrimAfterReplyBytes = 1 << 20;

// Counts bytes of a Druid reply received on this thread, read in full or cut short.
void NoteReplyBytes(size_t bytes);

// Counts bytes that the read of a big request (a header or body past the part a connection reads
// outside the server's budget, served or refused) gave back on this thread: a flood of them
// leaves as many free pages behind as big replies do.
void NoteRequestBytes(size_t bytes);

// At the end of a request on this thread, whose own reply had `answeredBytes`: releases the free
// pages of every heap when that reply, or the Druid replies and big requests this thread counted
// since the last release, reached kTrimAfterReplyBytes.
void TrimAfterRequest(size_t answeredBytes);

}  // namespace platform
