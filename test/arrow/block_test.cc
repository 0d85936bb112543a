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

TEST(Block, ASizeNoSystemCanGiveIsRefused) { EXPECT_FALSE(allocate_block(size_t{1} << 62)); }

}  // namespace
}  // namespace zx::arrow
