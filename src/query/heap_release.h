// Handing the heap's free memory back to the system while query results stream through it.
//
// The largest blocks of a result (received messages made contiguous, Raw chunks) are mapped
// blocks of their own (arrow/block.h), but much still passes through malloc as short-lived
// blocks: gRPC's receive buffers, allocated on its threads, and the serialized rows, allocated
// on runtime workers and freed on the JavaScript thread. With glibc they come from (and return
// to) many per-thread arenas, and an arena gives memory back to the system only from its top,
// so over a long result free memory collects in the middle of the arenas. Trimming every
// kTrimInterval of processed messages returns those free pages, for a few milliseconds of a
// worker's time per trim (a 10-million-row query of six columns peaked at 130-170 MB with the
// trims, 140-190 MB without). No allocator setting of the process is changed: the add-on lives
// in the user's process.
#pragma once

#include <cstddef>

namespace zx::query {

// Bytes of response messages processed between two trims (process-wide, all queries).
inline constexpr size_t kTrimInterval = size_t{16} << 20;

// Counts `bytes` of processed messages; once kTrimInterval has passed since the last trim, trims
// the heap on the calling thread (a runtime worker: the JavaScript thread never waits for it).
void note_processed(size_t bytes);

// A query's stream has ended: if a sizeable part of an interval has passed through since the
// last trim, a trim is queued on the runtime, so that an idle process holds no more than it uses.
void release_after_query();

}  // namespace zx::query
