// Concatenation of two arrays of the same type into one array with new buffers.
#pragma once

#include "arrow/array.h"
#include "result.h"

namespace zx::arrow {

// Rows of `a` followed by rows of `b`. Both must be valid; fails for layouts it cannot join
// (list views, run-end encoded, dictionary arrays over different dictionaries).
Result<ArrayPtr> concatenate(const ArrayData& a, const ArrayData& b);

// The rows of `a` in an array of offset 0 (new buffers where the offset mattered).
Result<ArrayPtr> compact(const ArrayData& a);

// Extends one dictionary delta after delta in amortised linear time: the values go into blocks
// with room to spare, written past the bytes that the dictionaries made before read (so arrays
// decoded with an earlier dictionary keep seeing exactly it), and a block is replaced by one of
// twice the size only when full. Dictionaries without nulls of fixed-width or (large) binary
// values take this path; others are concatenated whole (as concatenate() does).
class DictionaryAppender {
 public:
  // `current` followed by `delta`; both valid, of one type. Validation of the result is left to
  // the caller for the concatenated path only (needs_validation()).
  Result<ArrayPtr> append(const ArrayPtr& current, const ArrayData& delta);
  // Whether the last append() made new buffers that still need validating.
  bool needs_validation() const { return needs_validation_; }

 private:
  struct Growing {
    std::shared_ptr<uint8_t[]> block;
    size_t capacity = 0;
    size_t used = 0;
    bool reserve(size_t more);
    void put(const void* bytes, size_t n);
    Buffer view() const;
  };
  ArrayPtr last_;  // the dictionary the blocks below hold
  Growing values_;
  Growing offsets_;
  bool needs_validation_ = false;
};

}  // namespace zx::arrow
