// Writable memory for large, short-lived buffers: a received message made contiguous, a buffer
// decompressed from a message body.
//
// Blocks of kMappedBlockBytes or more are mapped from the system and unmapped when their last
// owner lets go, instead of coming from malloc. With glibc, freeing a block that malloc had
// mapped raises malloc's mmap threshold to that block's size (and its trim threshold to twice
// that), so from then on blocks of that size come from the arena of the thread that asks for
// them: received messages from runtime workers, freed wherever their last chunk is released.
// A long result then leaves free memory scattered over those arenas, which an arena hands back
// to the system only from its top, and the resident size grows with the size of the result.
// Mapping these blocks directly keeps them out of the arenas without changing any allocator
// setting of the process (the add-on lives in the user's process). Released regions are kept
// for reuse (block.cc), since a fresh mapping pays a page fault per page, but only while some
// holder says that results are streaming: when the last one lets go, what is kept is unmapped,
// and blocks released after that (a Buffer JavaScript drops later) are unmapped at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "arrow/array.h"

namespace zx::arrow {

inline constexpr size_t kMappedBlockBytes = size_t{64} << 10;

struct WritableBlock {
  Buffer buffer;            // read-only view of the whole block, keeps it alive
  uint8_t* data = nullptr;  // the same bytes, to be filled before the buffer is shared
};

// Uninitialised memory of `size` bytes; nullopt when the system has none to give. A size of
// zero gives an empty buffer. Thread-safe; the last owner may release it on any thread.
std::optional<WritableBlock> allocate_block(size_t size);

// Released regions kept for reuse, at most (each at most kKeptRegionBytes).
inline constexpr size_t kKeptBytes = size_t{128} << 20;
inline constexpr size_t kKeptRegionBytes = size_t{4} << 20;

// Counted, thread-safe: released regions are kept while holders outnumber lettings-go.
void hold_block_reuse();
void end_block_reuse();
// end_block_reuse() if it has no region to unmap, which makes it cheap: true then; false, and
// nothing done, when the caller is to call end_block_reuse() (somewhere it may take a while).
bool end_block_reuse_if_nothing_kept();
// What is kept for reuse now, in bytes (for tests).
size_t kept_block_bytes();

}  // namespace zx::arrow
