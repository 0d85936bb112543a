// The serializer of a query, by kind:
//  - `Unsafe`, the default: one row object per row, properties in ascending byte order of the
//    column names, values by the JSON model (NaN and infinities as null, integers beyond
//    2^53 - 1 as BigInt, decimals as text, nested lists, structs and maps). A type or value
//    without a JSON form fails the whole batch, before any of its rows is handed out.
//  - `Library`: one row object per row, properties in schema order (no order is promised),
//    values by the cell model: temporal values as unit texts ("5025_ms", "0_µs"), UInt64 always
//    BigInt, NaN kept, and "<unsupported type>" for the types it does not convert. It never
//    fails a batch. Columns are read on the JavaScript thread, where every string has to be made
//    anyway; a parallel pass over the columns on worker threads would only add a copy of every
//    value.
//  - `Raw`: one Arrow IPC stream per batch (serializer/raw_serializer.h).
// The two row modes share one serializer (rows/row_serializer.h).
#include "serializer/serializer.h"

#include "rows/row_serializer.h"

namespace zx::serializer {

std::unique_ptr<Serializer> make_serializer(SerializerKind kind) {
  switch (kind) {
    case SerializerKind::Raw: return make_raw_serializer();
    case SerializerKind::Library: return std::make_unique<RowSerializer>(RowMode::Library);
    case SerializerKind::Unsafe: break;
  }
  return std::make_unique<RowSerializer>(RowMode::Unsafe);
}

}  // namespace zx::serializer
