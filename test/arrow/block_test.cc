#include <gtest/gtest.h>

#include <cstring>

#include "arrow/block.h"

namespace zx::arrow {
namespace {

TEST(Block, GivesWritableMemoryOfTheSizeAskedThatLivesWithItsBuffer) {
  for (size_t size : {size_t{1}, kMappedBlockBytes - 1, kMappedBlockBytes, size_t{3} << 20}) {
    auto block = allocate_block(size);
    ASSERT_TRUE(block) << size;
    ASSERT_NE(block->data, nullptr);
    EXPECT_EQ(block->buffer.size, static_cast<int64_t>(size));
    EXPECT_EQ(block->buffer.data, block->data);
    std::memset(block->data, 0xAB, size);
    // The buffer alone keeps the memory: a slice outlives the block's other handles.
    Buffer tail = block->buffer.slice(static_cast<int64_t>(size) - 1, 1);
    block.reset();
    EXPECT_EQ(tail.data[0], 0xAB) << size;
  }
}

TEST(Block, ZeroBytesIsAnEmptyBuffer) {
  auto block = allocate_block(0);
  ASSERT_TRUE(block);
  EXPECT_TRUE(block->buffer.empty());
}

TEST(Block, ReleasedBlocksAreKeptOnlyWhileHeldAndGoWithTheLastHolder) {
  const size_t size = size_t{1} << 20;
  allocate_block(size).reset();
  EXPECT_EQ(kept_block_bytes(), 0u);  // nobody holds: unmapped at once
  hold_block_reuse();
  hold_block_reuse();
  auto first = allocate_block(size);
  ASSERT_TRUE(first);
  const uint8_t* address = first->data;
  first.reset();
  EXPECT_EQ(kept_block_bytes(), size);
  // The kept region serves the next request of about its size, fully writable.
  auto again = allocate_block(size - 4096);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data, address);
  EXPECT_EQ(kept_block_bytes(), 0u);
  std::memset(again->data, 1, size - 4096);
  again.reset();
  // Larger regions than kKeptRegionBytes are never kept.
  allocate_block(kKeptRegionBytes + 1).reset();
  EXPECT_EQ(kept_block_bytes(), size);
  end_block_reuse();
  EXPECT_EQ(kept_block_bytes(), size);  // one holder is left
  end_block_reuse();
  EXPECT_EQ(kept_block_bytes(), 0u);
  allocate_block(size).reset();
  EXPECT_EQ(kept_block_bytes(), 0u);
}

TEST(Block, TheCheapEndOfReuseLeavesTheUnmappingToTheLastHolder) {
  const size_t size = size_t{1} << 20;
  hold_block_reuse();
  hold_block_reuse();
  allocate_block(size).reset();
  EXPECT_EQ(kept_block_bytes(), size);
  EXPECT_TRUE(end_block_reuse_if_nothing_kept());  // another holder is left: nothing to unmap
  EXPECT_EQ(kept_block_bytes(), size);
  EXPECT_FALSE(end_block_reuse_if_nothing_kept());  // the last one would unmap: not done
  EXPECT_EQ(kept_block_bytes(), size);
  end_block_reuse();
  EXPECT_EQ(kept_block_bytes(), 0u);
  hold_block_reuse();
  EXPECT_TRUE(end_block_reuse_if_nothing_kept());  // nothing kept: done, and nobody holds now
  allocate_block(size).reset();
  EXPECT_EQ(kept_block_bytes(), 0u);
}

TEST(Block, ASizeNoSystemCanGiveIsRefused) { EXPECT_FALSE(allocate_block(size_t{1} << 62)); }

}  // namespace
}  // namespace zx::arrow
