// Validation of one array node against its own buffers and its (already validated) children.
// Every check reads only memory whose extent was checked before, so a hostile array is
// rejected without any out-of-bounds read, and each buffer is walked at most once.
#include "arrow/validate.h"

#include <string>

namespace zx::arrow {
namespace {

ModuleError invalid(const std::string& what) { return generic_failure("invalid Arrow data: " + what); }

// a * b + c without overflow, or -1.
int64_t checked_extent(int64_t a, int64_t b, int64_t c = 0) {
  // A negative true result also reads as failure to callers, which test for a value below 0. The
  // sum runs only if the product fitted.
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r) || __builtin_add_overflow(r, c, &r)) return -1;
  return r;
}

// Bytes of a bitmap of `bits` bits (no overflow near INT64_MAX).
int64_t bitmap_bytes(int64_t bits) { return bits / 8 + ((bits & 7) != 0); }

// Counts in three phases: single bits up to a byte boundary, then 64-bit words, then bytes and
// leftover bits. With offset 5 and length 80, bits 5-7 go singly, 8-71 as one word, 72-79 as one
// byte and 80-84 singly. The caller must have checked that the bitmap reaches offset + length,
// since nothing here tests its size.
int64_t count_set_bits(const uint8_t* bits, int64_t offset, int64_t length) {
  int64_t count = 0;
  int64_t i = offset;
  const int64_t end = offset + length;
  while (i < end && (i & 7)) count += get_bit(bits, i++);
  const uint8_t* p = bits + (i >> 3);
  // A word is loaded only when all its 64 bits lie before end, so the load stays inside the
  // bitmap. Byte order does not matter to a population count.
  for (; i + 64 <= end; i += 64, p += 8) count += __builtin_popcountll(load<uint64_t>(p));
  for (; i + 8 <= end; i += 8, ++p) count += __builtin_popcount(*p);
  while (i < end) count += get_bit(bits, i++);
  return count;
}

// Requires null_count to match the bitmap exactly: 10 slots with 3 nulls need 7 set bits in the
// window. Later checks rely on this when they take a null_count of 0 to mean that no slot is null.
Status check_validity(const ArrayData& a) {
  const Buffer& v = a.buffers[0];
  // An absent bitmap means every slot is valid, so only a null count of 0 agrees with it.
  if (v.empty()) {
    if (a.null_count != 0) return invalid("null count without a validity bitmap");
    return {};
  }
  // Cannot overflow, because validate_node tested this sum before any other check ran.
  const int64_t bits = a.offset + a.length;
  if (v.size < bitmap_bytes(bits)) return invalid("validity bitmap too short");
  if (count_set_bits(v.data, a.offset, a.length) != a.length - a.null_count)
    return invalid("null count does not match the validity bitmap");
  return {};
}

// The count is in slots from the start of the buffer, so callers pass offset + length, not length
// alone: offset 2 and length 3 at width 8 need 40 bytes. A count of 0 accepts an empty buffer.
Status check_size(const Buffer& b, int64_t count, int64_t width, const char* what) {
  const int64_t need = checked_extent(count, width);
  if (need < 0 || b.size < need) return invalid(std::string(what) + " buffer too short");
  return {};
}

// Offsets of a binary or list array: monotonic, inside [0, limit].
template <class O>
Status check_offsets(const ArrayData& a, const Buffer& offsets, int64_t limit, const char* what) {
  // An empty array may leave out even the single offset that n + 1 offsets would call for.
  if (a.length == 0 && offsets.empty()) return {};
  // One more offset than slots: offset 2 and length 3 need 6 entries, of which entries 2 to 5 are
  // read below.
  const int64_t count = checked_extent(a.offset + a.length, 1, 1);  // offset + length checked already
  if (count < 0) return invalid(std::string(what) + " buffer too short");
  ZX_TRY(check_size(offsets, count, sizeof(O), what));
  const uint8_t* p = offsets.data + a.offset * sizeof(O);
  O prev = load<O>(p);
  // Testing the first offset for a negative value and the last against the limit is enough, since
  // the loop proves that those between never decrease.
  if (prev < 0) return invalid(std::string(what) + " negative");
  for (int64_t i = 1; i <= a.length; ++i) {
    const O cur = load<O>(p + i * sizeof(O));
    if (cur < prev) return invalid(std::string(what) + " not monotonic");
    prev = cur;
  }
  if (static_cast<int64_t>(prev) > limit) return invalid(std::string(what) + " beyond the data");
  return {};
}

// Unlike plain list offsets, views may overlap or come in any order, so each offset and size pair
// is checked alone against the child's length.
template <class O>
Status check_list_views(const ArrayData& a, int64_t limit) {
  ZX_TRY(check_size(a.buffers[1], a.offset + a.length, sizeof(O), "list view offsets"));
  ZX_TRY(check_size(a.buffers[2], a.offset + a.length, sizeof(O), "list view sizes"));
  const uint8_t* po = a.buffers[1].data + a.offset * sizeof(O);
  const uint8_t* ps = a.buffers[2].data + a.offset * sizeof(O);
  for (int64_t i = 0; i < a.length; ++i) {
    const int64_t o = load<O>(po + i * sizeof(O));
    const int64_t s = load<O>(ps + i * sizeof(O));
    // The order matters: once o is known to lie in 0..limit, limit - o cannot overflow, whereas o
    // + s could. With limit 10 and o 7, a size of 3 passes and 4 fails.
    if (o < 0 || s < 0 || o > limit || s > limit - o) return invalid("list view outside its child");
  }
  return {};
}

// Each 16-byte view starts with its length. Up to 12 bytes of data sit in the view itself; a
// longer value has a 4-byte prefix at byte 4, a buffer index at 8 and an offset at 12.
Status check_binary_views(const ArrayData& a) {
  ZX_TRY(check_size(a.buffers[1], a.offset + a.length, 16, "views"));
  // The data buffers follow the validity and view buffers, so view index 0 means buffers[2].
  const int64_t nbuf = static_cast<int64_t>(a.buffers.size()) - 2;
  const uint8_t* v = a.buffers[1].data + a.offset * 16;
  for (int64_t i = 0; i < a.length; ++i, v += 16) {
    const int32_t len = load<int32_t>(v);
    if (len < 0) return invalid("negative view length");
    if (len <= 12) continue;
    const int32_t index = load<int32_t>(v + 8);
    const int32_t off = load<int32_t>(v + 12);
    if (index < 0 || index >= nbuf) return invalid("view buffer index out of range");
    const Buffer& b = a.buffers[2 + index];
    // The sum is widened to 64 bits because two int32 values can overflow. Passing it also covers
    // the 4 bytes compared next, as len is above 12 here.
    if (off < 0 || static_cast<int64_t>(off) + len > b.size) return invalid("view outside its buffer");
    if (std::memcmp(v + 4, b.data + off, 4) != 0) return invalid("view prefix does not match its data");
  }
  return {};
}

// Run ends are logical positions counted from before the parent's offset. Ends 3, 5, 9 cover a
// parent with offset 4 and length 5, which needs 9, but not one of length 6. The extent of the
// ends buffer was checked when that child was validated.
template <class R>
Status check_run_ends(const ArrayData& a, const ArrayData& ends) {
  const uint8_t* p = ends.buffers[1].data + ends.offset * sizeof(R);
  // Starting from 0 makes the first run end at least 1, so no run is empty.
  int64_t prev = 0;
  for (int64_t i = 0; i < ends.length; ++i) {
    const int64_t e = load<R>(p + i * sizeof(R));
    if (e <= prev) return invalid("run ends not strictly increasing");
    prev = e;
  }
  if (a.length > 0 && prev < a.offset + a.length) return invalid("run ends shorter than the array");
  return {};
}

// An out-of-range index is accepted in a null slot, where its value has no meaning. The validity
// lookup is therefore made only for a bad index, and skipped when the array has no nulls.
template <class I>
Status check_indices(const ArrayData& a, int64_t dict_length) {
  const uint8_t* p = a.buffers[1].data + a.offset * sizeof(I);
  const bool all_valid = a.null_count == 0;
  for (int64_t i = 0; i < a.length; ++i) {
    const I k = load<I>(p + i * sizeof(I));
    // Widening turns a negative index into a huge unsigned one: -1 becomes 2^64 - 1, above any
    // dictionary length.
    if (static_cast<uint64_t>(k) >= static_cast<uint64_t>(dict_length) || k < 0) {
      if (all_valid || a.is_valid(i)) return invalid("dictionary index out of range");
    }
  }
  return {};
}

Status check_union_codes(const ArrayData& a) {
  ZX_TRY(check_size(a.buffers[1], a.offset + a.length, 1, "union type codes"));
  // Indexed by the code's byte value, so a negative code stays in bounds: -1 uses entry 255.
  bool declared[256] = {};
  for (int8_t c : a.type->type_codes) declared[static_cast<uint8_t>(c)] = true;
  const uint8_t* p = a.buffers[1].data + a.offset;
  for (int64_t i = 0; i < a.length; ++i)
    if (!declared[p[i]]) return invalid("undeclared union type code");
  return {};
}

template <class I>
Status check_dictionary_indices(const ArrayData& a) {
  return check_indices<I>(a, a.dictionary->length);
}

// Buffer and child counts from the layout table, the dictionary, and the validity slot.
Status check_shape(const ArrayData& a, Layout layout) {
  const DataType& t = *a.type;
  const LayoutBuffers& spec = layout_buffers(layout);
  const auto buffers = static_cast<int64_t>(a.buffers.size());
  if (spec.variadic ? buffers < spec.buffers : buffers != spec.buffers)
    return invalid("wrong number of buffers for " + to_string(t) + " (expected " + (spec.variadic ? "at least " : "") +
                   std::to_string(spec.buffers) + ", found " + std::to_string(buffers) + ")");
  const size_t children = spec.children == kChildPerField ? t.children.size() : static_cast<size_t>(spec.children);
  if (a.children.size() != children)
    return invalid("wrong number of children for " + to_string(t) + " (expected " + std::to_string(children) +
                   ", found " + std::to_string(a.children.size()) + ")");
  for (const auto& c : a.children)
    if (!c || !c->type) return invalid("missing child array");
  // Fails both ways: a dictionary type without a dictionary, and a dictionary attached to any
  // other type.
  if (t.is_dictionary() != static_cast<bool>(a.dictionary)) return invalid("dictionary missing");
  if (spec.validity) return check_validity(a);
  if (!a.buffers[0].empty())
    return invalid(layout == Layout::Null ? "null array with a bitmap"
                                          : "validity on a union or run-end encoded array");
  // The null layout is exempt because its nulls are counted without a bitmap.
  if (layout != Layout::Null && a.null_count != 0) return invalid("validity on a union or run-end encoded array");
  return {};
}

Status check_fixed_width(const ArrayData& a) {
  const DataType& t = *a.type;
  const int w = byte_width(t);
  // Needed besides check_size: with 0 slots a negative width still gives an extent of 0, which
  // would pass.
  if (w < 0) return invalid("negative byte width");
  // For a dictionary type, this is the only size check before check_indices reads the buffer, so
  // byte_width must give the width of the index type there.
  ZX_TRY(check_size(a.buffers[1], a.offset + a.length, w, "values"));
  if (!t.is_dictionary()) return {};
  switch (t.index_type->id) {
    case TypeId::Int8: return check_dictionary_indices<int8_t>(a);
    case TypeId::UInt8: return check_dictionary_indices<uint8_t>(a);
    case TypeId::Int16: return check_dictionary_indices<int16_t>(a);
    case TypeId::UInt16: return check_dictionary_indices<uint16_t>(a);
    case TypeId::Int32: return check_dictionary_indices<int32_t>(a);
    case TypeId::UInt32: return check_dictionary_indices<uint32_t>(a);
    case TypeId::Int64: return check_dictionary_indices<int64_t>(a);
    case TypeId::UInt64: return check_dictionary_indices<uint64_t>(a);
    default: return invalid("dictionary index type is not an integer");
  }
}

Status check_list(const ArrayData& a) {
  if (a.type->id == TypeId::Map) {
    const ArrayData& entries = *a.children[0];
    if (entries.type->id != TypeId::Struct || entries.children.size() != 2)
      return invalid("map entries are not a key/item struct");
    // Looks at the key child's whole length, including keys that no map slot refers to.
    if (entries.children[0]->null_count != 0) return invalid("null map key");
  }
  return check_offsets<int32_t>(a, a.buffers[1], a.children[0]->length, "list offsets");
}

// The parent's offset counts in whole lists: offset 1, length 3 and list size 4 need 16 child
// values, the first 4 of them skipped.
Status check_fixed_size_list(const ArrayData& a) {
  if (a.type->list_size < 0) return invalid("negative list size");
  const int64_t need = checked_extent(a.offset + a.length, a.type->list_size);
  if (need < 0 || a.children[0]->length < need) return invalid("fixed-size list child too short");
  return {};
}

// The parent's offset applies to its children too, so each must reach offset + length. Longer
// children are accepted.
Status check_children_cover(const ArrayData& a, const char* what) {
  const int64_t end = a.offset + a.length;
  for (const auto& c : a.children)
    if (c->length < end)
      return invalid(std::string(what) + " child too short (" + std::to_string(c->length) + " values for " +
                     std::to_string(end) + " slots)");
  return {};
}

Status check_sparse_union(const ArrayData& a) {
  ZX_TRY(check_union_codes(a));
  return check_children_cover(a, "sparse union");
}

Status check_dense_union(const ArrayData& a) {
  // Must come first: child_of starts at 0, so an undeclared code would otherwise pass as one for
  // child 0.
  ZX_TRY(check_union_codes(a));
  ZX_TRY(check_size(a.buffers[2], a.offset + a.length, 4, "dense union offsets"));
  const DataType& t = *a.type;
  int child_of[128] = {};
  // Maps a type code to its child's position: codes 5 and 7 give child_of[5] = 0 and child_of[7] =
  // 1. The mask keeps the index within 128 entries.
  for (size_t k = 0; k < t.type_codes.size(); ++k) child_of[t.type_codes[k] & 127] = static_cast<int>(k);
  const uint8_t* codes = a.buffers[1].data + a.offset;
  const uint8_t* offs = a.buffers[2].data + a.offset * 4;
  for (int64_t i = 0; i < a.length; ++i) {
    const int32_t o = load<int32_t>(offs + i * 4);
    if (o < 0 || o >= a.children[child_of[codes[i] & 127]]->length) return invalid("dense union offset out of range");
  }
  return {};
}

Status check_run_end_encoded(const ArrayData& a) {
  const ArrayData& ends = *a.children[0];
  if (ends.null_count != 0) return invalid("null run end");
  // Each run needs a value, while surplus values are accepted.
  if (a.children[1]->length < ends.length) return invalid("fewer values than runs");
  switch (ends.type->id) {
    case TypeId::Int16: return check_run_ends<int16_t>(a, ends);
    case TypeId::Int32: return check_run_ends<int32_t>(a, ends);
    case TypeId::Int64: return check_run_ends<int64_t>(a, ends);
    default: return invalid("run ends are not int16, int32 or int64");
  }
}

// The checks of one layout's own buffers and children, once check_shape has passed.
Status check_layout(const ArrayData& a, Layout layout) {
  switch (layout) {
    case Layout::Null: return {};
    // The bits are already turned into bytes, hence the width of 1.
    case Layout::Bool: return check_size(a.buffers[1], bitmap_bytes(a.offset + a.length), 1, "boolean values");
    case Layout::FixedWidth: return check_fixed_width(a);
    // Binary offsets are limited by the bytes of the data buffer, list offsets by the number of
    // child values.
    case Layout::Binary: return check_offsets<int32_t>(a, a.buffers[1], a.buffers[2].size, "binary offsets");
    case Layout::LargeBinary: return check_offsets<int64_t>(a, a.buffers[1], a.buffers[2].size, "binary offsets");
    case Layout::BinaryView: return check_binary_views(a);
    case Layout::List: return check_list(a);
    case Layout::LargeList: return check_offsets<int64_t>(a, a.buffers[1], a.children[0]->length, "list offsets");
    case Layout::ListView: return check_list_views<int32_t>(a, a.children[0]->length);
    case Layout::LargeListView: return check_list_views<int64_t>(a, a.children[0]->length);
    case Layout::FixedSizeList: return check_fixed_size_list(a);
    case Layout::Struct: return check_children_cover(a, "struct");
    case Layout::SparseUnion: return check_sparse_union(a);
    case Layout::DenseUnion: return check_dense_union(a);
    case Layout::RunEndEncoded: return check_run_end_encoded(a);
  }
  return {};
}

}  // namespace

Status validate_node(const ArrayData& a) {
  // Every later offset + length in this code depends on this test. An offset of INT64_MAX with
  // length 1 overflows and is refused here.
  if (a.length < 0 || a.offset < 0 || checked_extent(a.offset, 1, a.length) < 0)
    return invalid("negative or overflowing length");
  if (a.null_count < 0 || a.null_count > a.length) return invalid("null count out of range");
  const Layout layout = layout_of(*a.type);
  ZX_TRY(check_shape(a, layout));
  return check_layout(a, layout);
}

// Works bottom-up: children and dictionary are validated before the node, whose checks use their
// lengths, null counts and buffers.
Status validate_tree(const ArrayData& a, int depth) {
  // Tested before descending, so the recursion, and with it the stack, stays bounded. A dictionary
  // counts as one level, like a child.
  if (depth > kMaxNestingDepth) return invalid("nesting too deep");
  if (!a.type) return invalid("array without a type");
  for (const auto& c : a.children) {
    if (!c || !c->type) return invalid("missing child array");
    ZX_TRY(validate_tree(*c, depth + 1));
  }
  if (a.dictionary) ZX_TRY(validate_tree(*a.dictionary, depth + 1));
  return validate_node(a);
}

}  // namespace zx::arrow
