#include "query/heap_release.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#if defined(__GLIBC__)
#include <dlfcn.h>
#include <malloc.h>
#endif

#include "arrow/block.h"
#include "runtime.h"

namespace zx::query {

namespace {

// Below this since the last trim, the end of a query leaves the heap alone (a trim costs a walk
// over every arena's free blocks; small queries in quick succession need none).
constexpr size_t kTrimAfterQuery = size_t{1} << 20;

std::atomic<size_t> g_since_check{0};
std::atomic<size_t> g_since_trim{0};
std::atomic<size_t> g_resident_after_trim{0};
std::atomic<bool> g_trimming{false};

// The process's resident size in bytes, or 0 when it cannot be read.
size_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int read = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (read != 2) return 0;
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(resident) * static_cast<size_t>(page) : 0;
}

#if defined(__GLIBC__)
// The free bytes malloc holds in all its arenas (their top chunks included), or 0 when they
// cannot be read. mallinfo2 is looked up at run time: the add-on is built to load on glibc
// versions without it, whose mallinfo gives the same figures in int fields.
struct LegacyMallinfo {
  int arena, ordblks, smblks, hblks, hblkhd, usmblks, fsmblks, uordblks, fordblks, keepcost;
};
struct Mallinfo2 {
  size_t arena, ordblks, smblks, hblks, hblkhd, usmblks, fsmblks, uordblks, fordblks, keepcost;
};
size_t malloc_free_bytes() {
  using Modern = Mallinfo2 (*)();
  using Legacy = LegacyMallinfo (*)();
  static void* const modern = dlsym(RTLD_DEFAULT, "mallinfo2");
  static void* const legacy = dlsym(RTLD_DEFAULT, "mallinfo");
  if (modern != nullptr) return reinterpret_cast<Modern>(modern)().fordblks;
  if (legacy != nullptr) return static_cast<unsigned int>(reinterpret_cast<Legacy>(legacy)().fordblks);
  return 0;
}
#endif

void trim() {
#if defined(__GLIBC__)
  // One trim at a time: another one at the same moment would find nothing left to return.
  if (g_trimming.exchange(true, std::memory_order_acquire)) return;
  g_since_trim.store(0, std::memory_order_relaxed);
  malloc_trim(0);
  g_resident_after_trim.store(resident_bytes(), std::memory_order_relaxed);
  g_trimming.store(false, std::memory_order_release);
#endif
}

}  // namespace

void note_processed(size_t bytes, bool on_heap) {
  g_since_trim.fetch_add(bytes, std::memory_order_relaxed);
  if (!on_heap) return;
  if (g_since_check.fetch_add(bytes, std::memory_order_relaxed) + bytes < kCheckInterval) return;
  g_since_check.store(0, std::memory_order_relaxed);
#if defined(__GLIBC__)
  const size_t resident = resident_bytes();
  const size_t baseline = g_resident_after_trim.load(std::memory_order_relaxed);
  if (baseline == 0) {
    // The first look: what the process holds now is where growth is counted from.
    g_resident_after_trim.store(resident, std::memory_order_relaxed);
    return;
  }
  // Free memory is not resident memory: pages a trim handed back stay free chunks of malloc.
  // Only when the process has grown too since the last trim can they have come back.
  if (resident >= baseline + kTrimGrowth && malloc_free_bytes() >= kTrimFree) trim();
#endif
}

void note_query_started() { arrow::hold_block_reuse(); }

void release_after_query() {
  // Most ends have nothing to hand back (other streams are open, or nothing has been kept, and
  // a trim is not due): they cost a counter here, not a task that wakes a worker thread.
  if (g_since_trim.load(std::memory_order_relaxed) < kTrimAfterQuery && arrow::end_block_reuse_if_nothing_kept())
    return;
  auto release = [] {
    arrow::end_block_reuse();
#if defined(__GLIBC__)
    if (g_since_trim.load(std::memory_order_relaxed) >= kTrimAfterQuery) trim();
#endif
  };
  // Without a runtime (the process is ending) the blocks are let go here, and nothing is trimmed.
  if (!runtime::spawn(release)) arrow::end_block_reuse();
}

}  // namespace zx::query
