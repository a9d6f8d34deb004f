#include "platform/heap_trim.h"

#include <malloc.h>

namespace platform {

namespace {

// Per loop thread: a Druid exchange completes on the thread of the request that asked for it.
// Requests on one thread interleave, so this is the thread's count since its last release.
thread_local size_t tReplyBytes = 0;

}  // namespace

void NoteReplyBytes(size_t bytes) { tReplyBytes += bytes; }

void NoteRequestBytes(size_t bytes) { tReplyBytes += bytes; }

void TrimAfterRequest(size_t answeredBytes) {
  if (answeredBytes < kTrimAfterReplyBytes && tReplyBytes < kTrimAfterReplyBytes) return;
  tReplyBytes = 0;
  // Walks every heap once and gives back the pages that no block uses, not only the top's.
  malloc_trim(0);
}

}  // namespace platform
