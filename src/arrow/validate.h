// Internal: validation of decoded or hand-built arrays (see decoder.h for the public entry).
#pragma once

#include "arrow/array.h"
#include "arrow/decoder.h"
#include "result.h"

namespace zx::arrow {

// Checks one node against its buffers and children; the children must be valid already.
Status validate_node(const ArrayData& array);
// Checks a whole tree, children and dictionaries included.
Status validate_tree(const ArrayData& array, int depth);

}  // namespace zx::arrow
