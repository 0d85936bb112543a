#include "arrow/block.h"

#include <sys/mman.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace zx::arrow {

namespace {

// Mapped regions are rounded up to this, so that a region fits the slightly larger messages
// that follow the one it was made for.
constexpr size_t kRegionGranule = size_t{64} << 10;
// Released regions kept for reuse, process-wide: a fresh mapping costs a page fault per page
// written (about as much as the work on the bytes), a reused one none. Up to kKeptBytes in all,
// each at most kKeptRegionBytes (block.h); a region is reused for a request at least 3/4 of its
// size.

struct Region {
  void* address;
  size_t length;
};

class RegionCache {
 public:
  std::optional<Region> take(size_t size) {
    std::lock_guard lock(mutex_);
    size_t best = kept_.size();
    for (size_t i = 0; i < kept_.size(); ++i) {
      const size_t length = kept_[i].length;
      if (length >= size && length - size <= length / 4 && (best == kept_.size() || length < kept_[best].length))
        best = i;
    }
    if (best == kept_.size()) return std::nullopt;
    Region r = kept_[best];
    kept_[best] = kept_.back();
    kept_.pop_back();
    kept_bytes_ -= r.length;
    return r;
  }

  // False when the region is not kept (the caller unmaps it).
  bool keep(Region r) {
    if (r.length > kKeptRegionBytes) return false;
    std::lock_guard lock(mutex_);
    if (holders_ == 0 || kept_bytes_ + r.length > kKeptBytes) return false;
    kept_.push_back(r);
    kept_bytes_ += r.length;
    return true;
  }

  void hold() {
    std::lock_guard lock(mutex_);
    ++holders_;
  }
  void let_go() {
    std::vector<Region> unmap;
    {
      std::lock_guard lock(mutex_);
      if (holders_ > 0) --holders_;
      if (holders_ > 0) return;
      unmap.swap(kept_);
      kept_bytes_ = 0;
    }
    for (const Region& r : unmap) munmap(r.address, r.length);
  }
  // let_go() when it has nothing to unmap: true then; false, and nothing done, when it would
  // unmap (the last holder goes while regions are kept).
  bool let_go_if_nothing_kept() {
    std::lock_guard lock(mutex_);
    if (holders_ <= 1 && !kept_.empty()) return false;
    if (holders_ > 0) --holders_;
    return true;
  }
  size_t kept_bytes() {
    std::lock_guard lock(mutex_);
    return kept_bytes_;
  }

 private:
  std::mutex mutex_;
  std::vector<Region> kept_;
  size_t kept_bytes_ = 0;
  size_t holders_ = 0;
};

// Never destroyed: blocks may be released by threads that outlive static destruction.
RegionCache& cache() {
  static RegionCache* c = new RegionCache();
  return *c;
}

struct MappedBlock {
  Region region;
  ~MappedBlock() {
    if (!cache().keep(region)) munmap(region.address, region.length);
  }
};

std::optional<Region> map_region(size_t size) {
  if (std::optional<Region> kept = cache().take(size)) return kept;
  if (size > SIZE_MAX - kRegionGranule) return std::nullopt;
  const size_t length = (size + kRegionGranule - 1) / kRegionGranule * kRegionGranule;
  void* address = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) return std::nullopt;
  return Region{address, length};
}

}  // namespace

void hold_block_reuse() { cache().hold(); }
void end_block_reuse() { cache().let_go(); }
bool end_block_reuse_if_nothing_kept() { return cache().let_go_if_nothing_kept(); }
size_t kept_block_bytes() { return cache().kept_bytes(); }

std::optional<WritableBlock> allocate_block(size_t size) {
  if (size == 0) return WritableBlock{};
  std::shared_ptr<const void> owner;
  uint8_t* data = nullptr;
  if (size >= kMappedBlockBytes) {
    std::optional<Region> region = map_region(size);
    if (!region) return std::nullopt;
    data = static_cast<uint8_t*>(region->address);
    owner = std::shared_ptr<MappedBlock>(new MappedBlock{*region});  // no temporary: it would unmap
  } else {
    std::shared_ptr<uint8_t[]> memory(new (std::nothrow) uint8_t[size]);
    if (!memory) return std::nullopt;
    data = memory.get();
    owner = std::move(memory);
  }
  WritableBlock out;
  out.data = data;
  out.buffer = Buffer{std::move(owner), data, static_cast<int64_t>(size)};
  return out;
}

}  // namespace zx::arrow
