// Handing the heap's free memory back to the system while query results stream through it.
//
// The largest blocks of a result (received messages made contiguous, Raw chunks) are mapped
// blocks of their own (arrow/block.h), but much still passes through malloc as short-lived
// blocks: gRPC's receive buffers, allocated on its threads, and the serialized rows, allocated
// on runtime workers and freed on the JavaScript thread. With glibc they come from (and return
// to) many per-thread arenas, and an arena gives memory back to the system only from its top,
// so over a long result free memory collects in the middle of the arenas. A trim returns those
// free pages, but costs a walk over the arenas and, worse, hands back pages the next messages
// fault in again: trimming on a fixed count of bytes made Raw results spend a third of their
// time in page faults. So the heap is trimmed when a query ends, and while results stream only
// once the process's resident size has grown by kTrimGrowth since the last trim (looked at every
// kCheckInterval of processed messages). No allocator setting of the process is changed: the add-on lives
// in the user's process.
#pragma once

#include <cstddef>

namespace zx::query {

// Bytes of response messages processed between two looks at the resident size (process-wide,
// all queries), and the growth of the resident size since the last trim that calls for one.
inline constexpr size_t kCheckInterval = size_t{16} << 20;
inline constexpr size_t kTrimGrowth = size_t{32} << 20;

// Counts `bytes` of processed messages; every kCheckInterval, trims the heap on the calling
// thread (a runtime worker: the JavaScript thread never waits for it) if the process has grown
// by kTrimGrowth since the last trim.
void note_processed(size_t bytes);

// A query's stream has ended: if a sizeable part of an interval has passed through since the
// last trim, a trim is queued on the runtime, so that an idle process holds no more than it uses.
void release_after_query();

}  // namespace zx::query
