// Handing memory back to the system while query results stream through the process, and after.
//
// The largest blocks of a result (received message bodies, Raw chunks) are mapped blocks of
// their own (arrow/block.h), reused from one batch to the next while any query streams and
// unmapped when the last one ends. Much still passes through malloc as short-lived blocks:
// gRPC's receive buffers, allocated on its threads, and the serialized rows, allocated on
// runtime workers and freed on the JavaScript thread. With glibc they come from (and return to)
// many per-thread arenas, and an arena gives memory back to the system only from its top, so
// over a long result free memory can collect in the middle of the arenas. A trim returns those
// free pages, but costs a walk over the arenas and, worse, hands back pages the next messages
// fault in again: trimming on a count of bytes, or whenever the resident size grew (which live
// Buffers and V8's heap make it do), made Raw results spend a third of their time in page
// faults, and malloc's free memory here stays at some 30-60 MB while Raw results stream (gRPC's
// arenas, in use again and again). So the heap is trimmed when a query ends; and while results
// stream, only as results made on malloc's heap (rows) pass through it, once malloc holds
// kTrimFree bytes it does not use and the process has grown by kTrimGrowth since the last trim
// (looked at every kCheckInterval of their messages). Raw results do not count there: their
// bytes live in blocks, never in malloc's arenas.
// No allocator setting of the process is changed: the add-on lives in the user's process.
#pragma once

#include <cstddef>

namespace zx::query {

// Bytes of response messages made into results on the heap between two looks (process-wide,
// all queries), and the free memory of malloc and growth of the resident size since the last
// trim that together call for one.
inline constexpr size_t kCheckInterval = size_t{16} << 20;
inline constexpr size_t kTrimFree = size_t{32} << 20;
inline constexpr size_t kTrimGrowth = size_t{32} << 20;

// Counts `bytes` of processed messages, whose results were made on malloc's heap or not
// (`on_heap`). Every kCheckInterval of those on the heap, trims the heap on the calling thread
// (a runtime worker: the JavaScript thread never waits for it) if malloc holds at least
// kTrimFree bytes free and the process has grown by kTrimGrowth since the last trim.
void note_processed(size_t bytes, bool on_heap);

// A query's stream begins: blocks are kept for reuse until its release_after_query().
void note_query_started();

// A query's stream has ended (once per note_query_started()): when no other streams, the
// blocks kept for reuse are unmapped; and if a sizeable part of an interval has passed through
// since the last trim, the heap is trimmed. Both on the runtime, so that an idle process holds
// no more than it uses.
void release_after_query();

}  // namespace zx::query
