// Row chunks to JavaScript objects (`Unsafe` and `Library`).
//
// Building objects property by property from native code is slow, and objects that get many
// properties that way fall into V8's dictionary mode. So rows are built by JavaScript: for each
// schema, lib/rows.js makes a row builder whose source text holds only column positions and
// value kinds (the column names reach it as data, so every name, `__proto__` included, becomes
// an own data property). Once per batch this writer turns each column into a JavaScript column:
// a typed array for numbers and booleans, codes plus a table of strings for dictionaries, and an
// array of ready values otherwise (text as pieces of many values, made as the rows reach them).
// Each run of rows is then one call of the builder.
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "bindings/chunk_writer.h"
#include "napi/errors.h"
#include "rows/column_kinds.h"
#include "rows/row_serializer.h"

namespace zx::serializer {
namespace {

using arrow::ArrayData;

#define ZX_NAPI(call, what)                                               \
  do {                                                                    \
    napi_status zx_status_ = (call);                                      \
    if (zx_status_ != napi_ok) return js::napi_failure(zx_status_, what); \
  } while (0)

class Ref {
 public:
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }
  Status set(napi_env env, napi_value v) {
    reset();
    env_ = env;
    ZX_NAPI(napi_create_reference(env, v, 1, &ref_), "Create reference failed");
    return {};
  }
  void reset() {
    if (ref_) napi_delete_reference(env_, ref_);
    ref_ = nullptr;
  }
  explicit operator bool() const { return ref_ != nullptr; }
  Result<napi_value> get(napi_env env) const {
    napi_value v = nullptr;
    ZX_NAPI(napi_get_reference_value(env, ref_, &v), "Get reference value failed");
    return v;
  }

 private:
  napi_env env_ = nullptr;
  napi_ref ref_ = nullptr;
};

// Shared JavaScript pieces of one stream, made on first use.
struct JsContext {
  napi_env env;
  Ref row_builders;  // helpers.rowBuilders(names) -> (kinds, element types) -> builder
  Ref object_maker;  // helpers.objectMaker(names) -> (...values) -> object
  Ref collect;       // helpers.collect(...values) -> array of the values
  Ref extend;        // helpers.extend(array, ...values) appends the values

  // An array of `values`: one call per 4,096 values (napi_set_element per value costs ~4x).
  Result<napi_value> array_of(const napi_value* values, size_t n) {
    constexpr size_t kPerCall = 4096;
    ZX_ASSIGN(napi_value collect_fn, collect.get(env));
    napi_value undefined, array;
    napi_get_undefined(env, &undefined);
    const size_t first = n < kPerCall ? n : kPerCall;
    if (napi_call_function(env, undefined, collect_fn, first, values, &array) != napi_ok)
      return js::take_exception_or(env, generic_failure("Failed to create an array"));
    if (first == n) return array;
    ZX_ASSIGN(napi_value extend_fn, extend.get(env));
    std::vector<napi_value> args(kPerCall + 1);
    args[0] = array;
    for (size_t at = first; at < n; at += kPerCall) {
      const size_t count = n - at < kPerCall ? n - at : kPerCall;
      std::memcpy(args.data() + 1, values + at, count * sizeof(napi_value));
      napi_value ignored;
      if (napi_call_function(env, undefined, extend_fn, count + 1, args.data(), &ignored) != napi_ok)
        return js::take_exception_or(env, generic_failure("Failed to create an array"));
    }
    return array;
  }
};

bool is_ascii(std::string_view s) {
  uint8_t any = 0;
  for (unsigned char c : s) any |= c;
  return any < 0x80;
}

// Strings from UTF-8 (invalid sequences become U+FFFD); pure ASCII takes the faster Latin-1 path.
napi_status make_string(napi_env env, std::string_view s, napi_value* out) {
  if (is_ascii(s)) return napi_create_string_latin1(env, s.data(), s.size(), out);
  return napi_create_string_utf8(env, s.data(), s.size(), out);
}

// Values of one slot as JavaScript values; the first Node-API failure is kept and stops work.
class NapiSink final : public ValueSink {
 public:
  NapiSink(napi_env env, JsContext& ctx, napi_value unsupported) : env_(env), ctx_(ctx), unsupported_(unsupported) {}

  const Status& status() const { return status_; }
  napi_value take() { return result_; }

  void null() override {
    napi_value v;
    if (ok(napi_get_null(env_, &v), "Failed to create a null")) emit(v);
  }
  void boolean(bool b) override {
    napi_value v;
    if (ok(napi_get_boolean(env_, b, &v), "Failed to create a boolean")) emit(v);
  }
  void int32(int32_t x) override {
    napi_value v;
    if (ok(napi_create_int32(env_, x, &v), "Failed to create a number from an integer")) emit(v);
  }
  void uint32(uint32_t x) override {
    napi_value v;
    if (ok(napi_create_uint32(env_, x, &v), "Failed to create a number from an unsigned integer")) emit(v);
  }
  void number(double x) override {
    napi_value v;
    if (ok(napi_create_double(env_, x, &v), "Failed to create a number")) emit(v);
  }
  void bigint(bool negative, uint64_t magnitude) override {
    napi_value v;
    if (ok(napi_create_bigint_words(env_, negative ? 1 : 0, 1, &magnitude, &v), "Failed to create a BigInt")) emit(v);
  }
  void string(std::string_view s) override {
    napi_value v;
    if (ok(make_string(env_, s, &v), "Failed to create a string")) emit(v);
  }
  void unsupported() override { emit(unsupported_); }
  void begin_array(int64_t length) override {
    frames_.push_back({Frame::Array, nullptr, 0, nullptr, nullptr, {}});
    frames_.back().values.reserve(static_cast<size_t>(length));
  }
  void end_array() override {
    Frame& f = frames_.back();
    if (status_.ok()) {
      auto array = ctx_.array_of(f.values.data(), f.values.size());
      if (array.ok()) f.container = *array;
      else status_ = std::move(array).error();
    }
    finish();
  }
  void begin_struct(const ObjectShape& shape) override {
    frames_.push_back({Frame::Struct, nullptr, 0, &shape, nullptr, {}});
    frames_.back().values.reserve(shape.names.size());
  }
  void end_struct() override {
    Frame& f = frames_.back();
    napi_value obj = nullptr;
    if (status_.ok()) {
      auto maker = object_maker(*f.shape);
      if (!maker.ok()) {
        status_ = std::move(maker).error();
      } else {
        napi_value undefined;
        napi_get_undefined(env_, &undefined);
        ok(napi_call_function(env_, undefined, *maker, f.values.size(), f.values.data(), &obj),
           "Failed to create a struct object");
      }
    }
    f.container = obj;
    finish();
  }
  void begin_map(int64_t) override {
    napi_value v = nullptr;
    if (!ok(napi_create_object(env_, &v), "Failed to create a map object")) v = nullptr;
    frames_.push_back({Frame::Map, v, 0, nullptr, nullptr, {}});
  }
  void key(std::string_view k) override {
    napi_value v = nullptr;
    if (ok(make_string(env_, k, &v), "Failed to create a map key")) frames_.back().pending_key = v;
  }
  void end_map() override { finish(); }

 private:
  struct Frame {
    enum Kind { Array, Struct, Map } kind;
    napi_value container;
    uint32_t index;
    const ObjectShape* shape;
    napi_value pending_key;
    std::vector<napi_value> values;
  };

  bool ok(napi_status s, const char* what) {
    if (s == napi_ok) return true;
    if (status_.ok()) status_ = js::napi_failure(s, what);
    return false;
  }

  void emit(napi_value v) {
    if (!status_.ok()) return;
    if (frames_.empty()) {
      result_ = v;
      return;
    }
    Frame& f = frames_.back();
    switch (f.kind) {
      case Frame::Array:
      case Frame::Struct: f.values.push_back(v); break;
      case Frame::Map: {
        // Defined, not assigned: a key "__proto__" is an own property like any other.
        napi_property_descriptor d{
            nullptr,
            f.pending_key,
            nullptr,
            nullptr,
            nullptr,
            v,
            static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable),
            nullptr};
        ok(napi_define_properties(env_, f.container, 1, &d), "Failed to set a map entry");
        break;
      }
    }
  }

  void finish() {
    napi_value v = frames_.back().container;
    frames_.pop_back();
    emit(v);
  }

  Result<napi_value> object_maker(const ObjectShape& shape) {
    auto it = makers_.find(&shape);
    if (it != makers_.end()) return it->second;
    napi_value names;
    ZX_NAPI(napi_create_array_with_length(env_, shape.names.size(), &names), "Failed to create an array");
    for (size_t k = 0; k < shape.names.size(); ++k) {
      napi_value s;
      ZX_NAPI(make_string(env_, shape.names[k], &s), "Failed to create a string");
      ZX_NAPI(napi_set_element(env_, names, static_cast<uint32_t>(k), s), "Failed to set an array element");
    }
    ZX_ASSIGN(napi_value make, ctx_.object_maker.get(env_));
    napi_value undefined, maker;
    napi_get_undefined(env_, &undefined);
    if (napi_call_function(env_, undefined, make, 1, &names, &maker) != napi_ok)
      return js::take_exception_or(env_, generic_failure("Failed to make a struct object maker"));
    makers_.emplace(&shape, maker);
    return maker;
  }

  napi_env env_;
  JsContext& ctx_;
  napi_value unsupported_;
  std::vector<Frame> frames_;
  napi_value result_ = nullptr;
  Status status_;
  std::unordered_map<const ObjectShape*, napi_value> makers_;
};

// One JavaScript column: its kind letter (rows/column_kinds.h), up to two values, and the
// element type of a typed array `a` ('-' for none), which picks the builder with `kind`.
struct JsColumn {
  char kind;
  napi_value a = nullptr;
  napi_value b = nullptr;
  char element = '-';
};

// The typed arrays of a batch's columns: views of one ArrayBuffer that the writer keeps and
// reuses batch after batch. A batch's rows are all built before the next batch's columns are
// written, and the rows hold values, never views. An ArrayBuffer per column and batch would be
// zero-filled for nothing, and each one young makes every young-generation collection sweep it.
class ColumnArena {
 public:
  // A new batch, whose views take `bytes` in all (alignment included): one buffer of that size
  // at least serves it. Sized to the batch, since a query of a few rows must not pay for a
  // large ArrayBuffer, which V8 clears page by page.
  void next_batch(size_t bytes) {
    used_ = 0;
    wanted_ = bytes;
  }

  // A typed array of `length` elements, its memory in *data (not cleared: the caller writes
  // every element).
  Result<napi_value> view(napi_env env, napi_typedarray_type type, size_t element_size, size_t length, void** data) {
    const size_t bytes = element_size * length;
    size_t at = (used_ + 7) & ~size_t{7};
    if (!buffer_ || at + bytes > capacity_) {
      // The views made so far keep the old buffer alive; this batch goes on in the new one.
      const size_t capacity = std::max({capacity_ * 2, bytes, wanted_, kMinCapacity});
      napi_value buffer;
      void* memory = nullptr;
      ZX_NAPI(napi_create_arraybuffer(env, capacity, &memory, &buffer), "Failed to create an ArrayBuffer");
      ZX_TRY(buffer_.set(env, buffer));
      data_ = static_cast<uint8_t*>(memory);
      capacity_ = capacity;
      at = 0;
    }
    ZX_ASSIGN(napi_value buffer, buffer_.get(env));
    napi_value array;
    ZX_NAPI(napi_create_typedarray(env, type, length, buffer, at, &array), "Failed to create a typed array");
    *data = data_ + at;
    used_ = at + bytes;
    return array;
  }

 private:
  static constexpr size_t kMinCapacity = 1024;
  size_t wanted_ = 0;
  Ref buffer_;
  uint8_t* data_ = nullptr;
  size_t capacity_ = 0;
  size_t used_ = 0;
};

class RowChunkWriter final : public JsChunkWriter {
 public:
  explicit RowChunkWriter(napi_env env) { ctx_.env = env; }

  Status init(napi_env env, napi_value helpers) {
    napi_value f;
    ZX_NAPI(napi_get_named_property(env, helpers, "rowBuilders", &f), "Failed to read the row builders");
    ZX_TRY(ctx_.row_builders.set(env, f));
    ZX_NAPI(napi_get_named_property(env, helpers, "objectMaker", &f), "Failed to read the object maker");
    ZX_TRY(ctx_.object_maker.set(env, f));
    ZX_NAPI(napi_get_named_property(env, helpers, "collect", &f), "Failed to read the array maker");
    ZX_TRY(ctx_.collect.set(env, f));
    ZX_NAPI(napi_get_named_property(env, helpers, "extend", &f), "Failed to read the array maker");
    ZX_TRY(ctx_.extend.set(env, f));
    return {};
  }

  // The run object { build, columns, range }: the builder and columns of the run's batch and
  // a Uint32Array [begin, end), one object per stream, updated in place (its builder and
  // columns once per batch).
  Result<napi_value> describe(napi_env env, Chunks& chunks, size_t begin, size_t end) override {
    auto& rows = static_cast<RowChunks&>(chunks);
    if (begin >= end) return nullptr;
    if (!run_) {
      napi_value run, buffer, range;
      void* data = nullptr;
      ZX_NAPI(napi_create_object(env, &run), "Failed to create an object");
      ZX_NAPI(napi_create_arraybuffer(env, 2 * sizeof(uint32_t), &data, &buffer), "Failed to create an ArrayBuffer");
      ZX_NAPI(napi_create_typedarray(env, napi_uint32_array, 2, buffer, 0, &range), "Failed to create a typed array");
      ZX_NAPI(napi_set_named_property(env, run, "range", range), "Failed to set a property");
      ZX_TRY(run_.set(env, run));
      range_ = static_cast<uint32_t*>(data);
    }
    ZX_ASSIGN(napi_value run, run_.get(env));
    ZX_ASSIGN(napi_value columns, enter_run(env, rows, begin, end));
    if (described_serial_ != batch_serial_) {
      ZX_ASSIGN(napi_value builder, builder_.get(env));
      ZX_NAPI(napi_set_named_property(env, run, "build", builder), "Failed to set a property");
      ZX_NAPI(napi_set_named_property(env, run, "columns", columns), "Failed to set a property");
      described_serial_ = batch_serial_;
    }
    range_[0] = static_cast<uint32_t>(begin);
    range_[1] = static_cast<uint32_t>(end);
    return run;
  }

  Status append(napi_env env, Chunks& chunks, size_t begin, size_t end, napi_value out, uint32_t* next) override {
    auto& rows = static_cast<RowChunks&>(chunks);
    if (begin >= end) return {};
    ZX_ASSIGN(napi_value columns, enter_run(env, rows, begin, end));
    ZX_ASSIGN(napi_value builder, builder_.get(env));
    napi_value argv[5] = {columns};
    ZX_NAPI(napi_create_uint32(env, static_cast<uint32_t>(begin), &argv[1]), "Failed to create a number");
    ZX_NAPI(napi_create_uint32(env, static_cast<uint32_t>(end), &argv[2]), "Failed to create a number");
    argv[3] = out;
    ZX_NAPI(napi_create_uint32(env, *next, &argv[4]), "Failed to create a number");
    napi_value undefined, result;
    napi_get_undefined(env, &undefined);
    if (napi_call_function(env, undefined, builder, 5, argv, &result) != napi_ok)
      return js::take_exception_or(env, generic_failure("Failed to build rows"));
    ZX_NAPI(napi_get_value_uint32(env, result, next), "Failed to read the row count");
    return {};
  }

 private:
  // Rows [begin, end) of `rows` are about to be built: their batch's columns (made when the
  // batch changes) with the text pieces those rows slice.
  Result<napi_value> enter_run(napi_env env, const RowChunks& rows, size_t begin, size_t end) {
    if (rows.serial() != batch_serial_) ZX_TRY(start_batch(env, rows));
    ZX_ASSIGN(napi_value columns, columns_.get(env));
    ZX_TRY(make_pieces(env, rows.plan(), columns, begin, end));
    return columns;
  }

  // Key strings and the builder family, once per set of property names.
  Status start_schema(napi_env env, const BatchPlan& plan) {
    napi_value names;
    const auto& shape = plan.shape.names;
    ZX_NAPI(napi_create_array_with_length(env, shape.size(), &names), "Failed to create an array");
    for (size_t k = 0; k < shape.size(); ++k) {
      napi_value s;
      ZX_NAPI(make_string(env, shape[k], &s), "Failed to create a property name");
      ZX_NAPI(napi_set_element(env, names, static_cast<uint32_t>(k), s), "Failed to set an array element");
    }
    ZX_ASSIGN(napi_value make, ctx_.row_builders.get(env));
    napi_value undefined, family;
    napi_get_undefined(env, &undefined);
    if (napi_call_function(env, undefined, make, 1, &names, &family) != napi_ok)
      return js::take_exception_or(env, generic_failure("Failed to make the row builders"));
    ZX_TRY(builders_.set(env, family));
    shape_names_ = shape;
    builder_.reset();  // made by the family before
    return {};
  }

  Status start_batch(napi_env env, const RowChunks& rows) {
    const BatchPlan& plan = rows.plan();
    // Batches of one stream may carry equal schemas in distinct objects: the names decide.
    if (!builders_ || plan.shape.names != shape_names_) ZX_TRY(start_schema(env, plan));
    napi_value unsupported;
    ZX_NAPI(napi_create_string_utf8(env, kUnsupportedText.data(), kUnsupportedText.size(), &unsupported),
            "Failed to create a string");
    const size_t k_count = plan.shape.source.size();
    std::string kinds;
    std::string elements;
    napi_value columns;
    ZX_NAPI(napi_create_array_with_length(env, 2 * k_count, &columns), "Failed to create an array");
    texts_.clear();
    generics_.clear();
    arena_.next_batch(arena_bytes(plan));
    batch_serial_ = 0;  // until this batch's columns are complete
    for (size_t k = 0; k < k_count; ++k) {
      const auto field = static_cast<size_t>(plan.shape.source[k]);
      const ValueReader& r = *plan.columns[field];
      const TextColumn* text = plan.texts[field].get();
      ZX_ASSIGN(JsColumn col, text ? text_column(env, *text, field, k)
                                   : convert_column(env, r, plan.numerics[field].get(), field, k, unsupported));
      kinds += col.kind;
      elements += col.element;
      if (col.a)
        ZX_NAPI(napi_set_element(env, columns, static_cast<uint32_t>(2 * k), col.a), "Failed to set an array element");
      if (col.b)
        ZX_NAPI(napi_set_element(env, columns, static_cast<uint32_t>(2 * k + 1), col.b),
                "Failed to set an array element");
    }
    // The batches of a stream mostly keep their kinds: the builder of the batch before serves.
    if (!builder_ || kinds != builder_kinds_ || elements != builder_elements_) {
      ZX_ASSIGN(napi_value family, builders_.get(env));
      napi_value shape[2], undefined, builder;
      ZX_NAPI(napi_create_string_latin1(env, kinds.data(), kinds.size(), &shape[0]), "Failed to create a string");
      ZX_NAPI(napi_create_string_latin1(env, elements.data(), elements.size(), &shape[1]), "Failed to create a string");
      napi_get_undefined(env, &undefined);
      if (napi_call_function(env, undefined, family, 2, shape, &builder) != napi_ok)
        return js::take_exception_or(env, generic_failure("Failed to make a row builder"));
      ZX_TRY(builder_.set(env, builder));
      builder_kinds_ = std::move(kinds);
      builder_elements_ = std::move(elements);
    }
    ZX_TRY(columns_.set(env, columns));
    batch_serial_ = rows.serial();
    return {};
  }

  // What the typed arrays of a batch's columns take of the arena (an upper bound: 7 bytes of
  // alignment for each).
  static size_t arena_bytes(const BatchPlan& plan) {
    size_t bytes = 0;
    for (int field : plan.shape.source) {
      const auto f = static_cast<size_t>(field);
      if (const TextColumn* text = plan.texts[f].get()) {
        bytes += text->bounds.size() * sizeof(uint32_t) + 7;
      } else if (const NumericColumn* numeric = plan.numerics[f].get()) {
        bytes += numeric->values.size() + 7;
        if (numeric->kind == kind::kValid) bytes += numeric->valid.size() + 7;
      }
    }
    return bytes;
  }

  Result<JsColumn> convert_column(napi_env env, const ValueReader& r, const NumericColumn* numeric, size_t field,
                                  size_t position, napi_value unsupported) {
    switch (r.kind()) {
      case ReaderKind::Null: return JsColumn{kind::kNull};
      case ReaderKind::Constant: return JsColumn{kind::kConstant, nullptr, unsupported};
      default: break;
    }
    if (numeric) return numeric_column(env, r, *numeric);
    // Text not all ASCII, nested values, ...: made value by value, a piece at a time ('P').
    generics_.push_back(LazyPiece{field, position});
    return JsColumn{kind::kPieceValues};
  }

  // A column the worker thread laid out: copied into typed arrays; for dictionaries, the
  // strings of the entries this batch uses, each made once.
  Result<JsColumn> numeric_column(napi_env env, const ValueReader& r, const NumericColumn& col) {
    napi_typedarray_type type = napi_float64_array;
    size_t size = 8;
    char element = 'd';
    switch (col.type) {
      case ElementType::Uint8: type = napi_uint8_array, size = 1, element = 'u'; break;
      case ElementType::Int32: type = napi_int32_array, size = 4, element = 'i'; break;
      case ElementType::Float64: type = napi_float64_array, size = 8, element = 'd'; break;
      case ElementType::BigInt64: type = napi_bigint64_array, size = 8, element = 'b'; break;
      case ElementType::BigUint64: type = napi_biguint64_array, size = 8, element = 'B'; break;
    }
    void* data;
    ZX_ASSIGN(napi_value a, arena_.view(env, type, size, col.values.size() / size, &data));
    if (!col.values.empty()) std::memcpy(data, col.values.data(), col.values.size());
    if (col.kind == kind::kValid) {
      void* v;
      ZX_ASSIGN(napi_value b, arena_.view(env, napi_uint8_array, 1, col.valid.size(), &v));
      if (!col.valid.empty()) std::memcpy(v, col.valid.data(), col.valid.size());
      return JsColumn{kind::kValid, a, b, element};
    }
    if (col.kind != kind::kCodes) return JsColumn{col.kind, a, nullptr, element};
    const ValueReader& dict = *r.dictionary();
    std::vector<napi_value> strings(col.entries.size() + 1);
    for (size_t j = 0; j < col.entries.size(); ++j) {
      if (dict.is_valid(col.entries[j]))
        ZX_NAPI(make_string(env, dict.string_at(col.entries[j]), &strings[j]), "Failed to create a string");
      else ZX_NAPI(napi_get_null(env, &strings[j]), "Failed to create a null");
    }
    ZX_NAPI(napi_get_null(env, &strings.back()), "Failed to create a null");
    ZX_ASSIGN(napi_value table, ctx_.array_of(strings.data(), strings.size()));
    return JsColumn{kind::kCodes, a, table, element};
  }

  // Texts prepared on the worker thread: one string per piece (one Node-API call per
  // kTextPieceValues values instead of one per value) whose slices, cheap in V8, are the values
  // ('S'). A run of rows never crosses a piece (the take stops at its end), so the column holds
  // only the piece of the rows at hand: make_pieces() puts it in place as each run begins, and
  // the piece before is let go with it.
  Result<JsColumn> text_column(napi_env env, const TextColumn& text, size_t field, size_t position) {
    void* data;
    ZX_ASSIGN(napi_value bounds, arena_.view(env, napi_uint32_array, 4, text.bounds.size(), &data));
    if (!text.bounds.empty()) std::memcpy(data, text.bounds.data(), text.bounds.size() * 4);
    texts_.push_back(LazyPiece{field, position});
    return JsColumn{kind::kTextSlices, bounds, nullptr};
  }

  // The piece that rows [begin, end) slice, made as the run begins. A batch's text made at once
  // would live until its last row, through several young-generation collections, each copying
  // it; V8 then grows its young generation (to 128 MB under Node 22 and later) and the resident
  // size with it.
  Status make_pieces(napi_env env, const BatchPlan& plan, napi_value columns, size_t begin, size_t end) {
    if (texts_.empty() && generics_.empty()) return {};
    const auto per = static_cast<size_t>(plan.rows_per_piece);
    const size_t piece = begin / per;
    if ((end - 1) / per != piece) return generic_failure("a run of rows crosses a text piece");
    const size_t rows = static_cast<size_t>(plan.batch->num_rows);
    if (piece * per >= rows) return generic_failure("a run of rows beyond its text");
    for (LazyPiece& t : texts_) {
      if (t.piece == piece) continue;
      const std::string_view text = plan.texts[t.field]->piece(piece, scratch_);
      napi_value s;
      ZX_NAPI(napi_create_string_latin1(env, text.data(), text.size(), &s), "Failed to create a string");
      ZX_NAPI(napi_set_element(env, columns, static_cast<uint32_t>(2 * t.position + 1), s),
              "Failed to set an array element");
      t.piece = piece;
    }
    if (scratch_.capacity() > kPieceBytes) std::string().swap(scratch_);
    for (LazyPiece& g : generics_) {
      if (g.piece == piece) continue;
      const size_t first = piece * per, last = std::min(rows, first + per);
      ZX_ASSIGN(napi_value values, generic(env, *plan.columns[g.field], first, last));
      napi_value base;
      ZX_NAPI(napi_create_uint32(env, static_cast<uint32_t>(first), &base), "Failed to create a number");
      ZX_NAPI(napi_set_element(env, columns, static_cast<uint32_t>(2 * g.position), values),
              "Failed to set an array element");
      ZX_NAPI(napi_set_element(env, columns, static_cast<uint32_t>(2 * g.position + 1), base),
              "Failed to set an array element");
      g.piece = piece;
    }
    return {};
  }

  // An array of the values of rows [first, last) themselves.
  Result<napi_value> generic(napi_env env, const ValueReader& r, size_t first, size_t last) {
    std::vector<napi_value> values(last - first);
    if (r.kind() == ReaderKind::String) {
      napi_value null_value;
      ZX_NAPI(napi_get_null(env, &null_value), "Failed to create a null");
      for (size_t i = first; i < last; ++i) {
        const auto row = static_cast<int64_t>(i);
        if (!r.is_valid(row)) values[i - first] = null_value;
        else ZX_NAPI(make_string(env, r.string_at(row), &values[i - first]), "Failed to create a string");
      }
    } else {
      napi_value unsupported;
      ZX_NAPI(napi_create_string_utf8(env, kUnsupportedText.data(), kUnsupportedText.size(), &unsupported),
              "Failed to create a string");
      NapiSink sink(env, ctx_, unsupported);
      for (size_t i = first; i < last; ++i) {
        r.read(static_cast<int64_t>(i), sink);
        if (!sink.status().ok()) return sink.status().error();
        values[i - first] = sink.take();
      }
    }
    return ctx_.array_of(values.data(), values.size());
  }

  JsContext ctx_;
  ColumnArena arena_;
  std::vector<std::string> shape_names_;
  // The text columns and the columns made value by value of the current batch: which field,
  // where in the columns array, and the piece in place there.
  struct LazyPiece {
    size_t field;
    size_t position;
    size_t piece = SIZE_MAX;
  };
  std::vector<LazyPiece> texts_;
  std::vector<LazyPiece> generics_;
  std::string scratch_;  // a text piece being laid out
  Ref builders_;
  Ref builder_;  // of builders_, for the kinds and element types below
  std::string builder_kinds_;
  std::string builder_elements_;
  Ref columns_;
  uint64_t batch_serial_ = 0;
  Ref run_;                    // describe()'s object
  uint32_t* range_ = nullptr;  // its range's memory
  uint64_t described_serial_ = 0;
};

}  // namespace

Result<std::unique_ptr<JsChunkWriter>> make_row_chunk_writer(napi_env env, napi_value helpers) {
  auto w = std::make_unique<RowChunkWriter>(env);
  ZX_TRY(w->init(env, helpers));
  return std::unique_ptr<JsChunkWriter>(std::move(w));
}

}  // namespace zx::serializer
