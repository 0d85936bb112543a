// Reads values of a decoded array through the typed views, so that a validation gap shows up
// as an out-of-bounds read under the sanitizers. Visits at most `limit` slots per array (a
// valid array may be long without any buffer, e.g. nulls or run-end encoded data).
#pragma once

#include <algorithm>
#include <cstdint>

#include "arrow/array.h"

namespace zx::arrow::tools {

// Folds everything it reads from an array into one 64-bit value, which the caller gets back as a
// result that depends on those reads. Validity bits come first, then a switch on the layout picks
// the typed view for values, offsets or child positions, and finally the function calls itself on
// the children. A dictionary is walked from within its own case. The limit applies afresh to every
// array in the tree.
inline uint64_t touch_array(const ArrayData& a, int64_t limit = 1 << 16) {
  uint64_t h = 0;
  const int64_t n = std::min(a.length, limit);
  auto mix = [&](uint64_t v) { h = (h ^ v) * 0x100000001b3ull; };
  auto mix_bytes = [&](std::string_view s) {
    // Without the cast, a byte such as 0xFF would sign-extend where char is signed, and the result
    // would differ between platforms.
    for (char c : s) mix(static_cast<uint8_t>(c));
  };
  for (int64_t i = 0; i < n; ++i) mix(a.is_valid(i));
  switch (layout_of(*a.type)) {
    case Layout::Null: break;
    case Layout::Bool:
      for (int64_t i = 0; i < n; ++i) mix(BooleanArray(a).value(i));
      break;
    case Layout::FixedWidth: {
      // Null slots are skipped because their stored index need not point into the dictionary.
      if (a.type->is_dictionary()) {
        DictionaryArray d(a);
        for (int64_t i = 0; i < n; ++i)
          if (a.is_valid(i)) {
            const int64_t k = d.index(i);
            mix(static_cast<uint64_t>(k));
            mix(d.dictionary().is_valid(k));
          }
        h ^= touch_array(d.dictionary(), limit);
        break;
      }
      // Integers, floats, decimals and temporal values are all read as raw bytes here.
      FixedSizeBinaryArray v(a);
      for (int64_t i = 0; i < n; ++i) mix_bytes(v.value(i));
      break;
    }
    case Layout::Binary:
      for (int64_t i = 0; i < n; ++i) mix_bytes(BinaryArray(a).value(i));
      break;
    case Layout::LargeBinary:
      for (int64_t i = 0; i < n; ++i) mix_bytes(LargeBinaryArray(a).value(i));
      break;
    case Layout::BinaryView:
      for (int64_t i = 0; i < n; ++i) mix_bytes(BinaryViewArray(a).value(i));
      break;
    case Layout::List: {
      ListArray l(a);
      for (int64_t i = 0; i < n; ++i) {
        const int64_t b = l.value_offset(i), e = l.value_offset(i + 1);
        // The last element is the furthest one the slot reaches: offsets 2 and 5 probe child slot
        // 4. An empty slot has none.
        if (e > b) mix(l.values().is_valid(e - 1));
      }
      break;
    }
    case Layout::LargeList: {
      LargeListArray l(a);
      for (int64_t i = 0; i < n; ++i) {
        const int64_t b = l.value_offset(i), e = l.value_offset(i + 1);
        if (e > b) mix(l.values().is_valid(e - 1));
      }
      break;
    }
    case Layout::ListView: {
      ListViewArray l(a);
      for (int64_t i = 0; i < n; ++i)
        if (l.value_size(i) > 0) mix(l.values().is_valid(l.value_offset(i) + l.value_size(i) - 1));
      break;
    }
    case Layout::LargeListView: {
      LargeListViewArray l(a);
      for (int64_t i = 0; i < n; ++i)
        if (l.value_size(i) > 0) mix(l.values().is_valid(l.value_offset(i) + l.value_size(i) - 1));
      break;
    }
    case Layout::FixedSizeList: {
      FixedSizeListArray l(a);
      // With list_size 0 the probe for offset 0 would land on slot -1.
      for (int64_t i = 0; i < n; ++i)
        if (l.list_size() > 0) mix(l.values().is_valid(l.value_offset(i) + l.list_size() - 1));
      break;
    }
    case Layout::Struct: {
      StructArray s(a);
      for (int k = 0; k < s.num_fields(); ++k)
        for (int64_t i = 0; i < n; ++i) mix(s.field(k).is_valid(s.child_index(i)));
      break;
    }
    case Layout::SparseUnion:
    case Layout::DenseUnion: {
      UnionArray u(a);
      for (int64_t i = 0; i < n; ++i) mix(u.child(u.child_id(i)).is_valid(u.value_offset(i)));
      break;
    }
    case Layout::RunEndEncoded: {
      RunEndEncodedArray r(a);
      for (int64_t i = 0; i < n; ++i) mix(r.values().is_valid(r.physical_index(i)));
      break;
    }
  }
  // Children are walked from their own slot 0, so values that no parent slot refers to are read
  // too.
  for (const auto& c : a.children) h ^= touch_array(*c, limit);
  return h;
}

}  // namespace zx::arrow::tools
