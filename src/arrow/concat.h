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

}  // namespace zx::arrow
