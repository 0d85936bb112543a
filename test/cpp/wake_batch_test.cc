#include "wake_batch.h"

#include <gtest/gtest.h>

#include <string>

namespace zx {
namespace {

TEST(WakeBatch, WakesRunAtTheEndOfTheOutermostBatchInOrderAndAtOnceWithoutOne) {
  std::string woken;
  wake_later([&] { woken += "a"; });
  EXPECT_EQ(woken, "a");  // no batch: now
  {
    WakeBatch outer;
    wake_later([&] { woken += "b"; });
    {
      WakeBatch inner;
      wake_later([&] { woken += "c"; });
    }
    EXPECT_EQ(woken, "a");  // the inner batch sends nothing
    wake_later([&] {
      woken += "d";
      wake_later([&] { woken += "e"; });  // a wake-up's own wake-up runs at once
    });
  }
  EXPECT_EQ(woken, "abcde");
  {
    WakeBatch again;  // the thread's list is empty for the next burst
  }
  EXPECT_EQ(woken, "abcde");
}

}  // namespace
}  // namespace zx
