// The PointValues and Point classes: both hold one PointRecord and share their accessors;
// PointValues adds getField/setField/setTimestamp, Point a writable measurement and
// timestamp and toLineProtocol.
#include <cmath>

#include "enums.h"
#include "napi/class.h"
#include "point/line_protocol.h"
#include "point/point_values.h"

namespace zx::js {

namespace {

// A value accepted by setField/setFields, classified by its JavaScript type.
struct FieldInput {
  // From<FieldInput> fills this with a bool, a double or a string only. The two integer kinds
  // arise later, in checked_field, when the caller asks for one.
  FieldValue value;
};

// Default tags of toLineProtocol: like a string map, but `undefined` values are skipped.
struct DefaultTags {
  StringMap tags;
};

// Converts a number as napi_get_value_int64 does: non-finite gives 0, out of range saturates.
int64_t number_to_int64(double number) {
  if (!std::isfinite(number)) return 0;
  // The bound is 2^63, which a double holds exactly. INT64_MAX itself would round up to it, and
  // casting a double of that size to int64_t is undefined, so equality has to saturate as well.
  if (number >= 9223372036854775808.0) return INT64_MAX;
  if (number <= -9223372036854775808.0) return INT64_MIN;
  // The cast drops the fraction towards zero, so 2.9 gives 2 and -2.9 gives -2.
  return static_cast<int64_t>(number);
}

}  // namespace

// Each JavaScript number becomes a double here, whole or not, so 5 starts out as a Float. Types
// without a case of their own, among them null, undefined, objects and BigInt, end in the error.
template <>
struct From<FieldInput> {
  static Result<FieldInput> convert(napi_env env, napi_value value) {
    ZX_ASSIGN(napi_valuetype type, type_of(env, value));
    switch (type) {
      case napi_boolean: {
        ZX_ASSIGN(bool b, From<bool>::convert(env, value));
        return FieldInput{FieldValue(b)};
      }
      case napi_number: {
        ZX_ASSIGN(double d, From<double>::convert(env, value));
        return FieldInput{FieldValue(d)};
      }
      case napi_string: {
        ZX_ASSIGN(std::string s, string_value(env, value));
        return FieldInput{FieldValue(std::move(s))};
      }
      default:
        return invalid_arg(
            "Value is non of these types `boolean`, `64-bit float`, `unsigned 64-bit integer`, "
            "`signed 64-bit integer`, `string`, ");
    }
  }
};

template <>
struct From<DefaultTags> {
  static Result<DefaultTags> convert(napi_env env, napi_value value) {
    ZX_ASSIGN(StringMap tags, read_string_map(env, value, true));
    return DefaultTags{std::move(tags)};
  }
};

// The case numbers are the positions of the alternatives in FieldValue and must change together
// with them. The default branch stands for index 4, bool; another alternative added to the variant
// would land there, and std::get<bool> would throw.
template <>
struct To<FieldValue> {
  static Result<napi_value> convert(napi_env env, const FieldValue& value) {
    switch (value.index()) {
      case 0: return To<double>::convert(env, std::get<double>(value));
      case 1: return To<int64_t>::convert(env, std::get<int64_t>(value));
      case 2: return To<uint64_t>::convert(env, std::get<uint64_t>(value));
      case 3: return To<std::string>::convert(env, std::get<std::string>(value));
      default: return To<bool>::convert(env, std::get<bool>(value));
    }
  }
};

namespace {

// Stores a classified value under the kind asked for, or explains the mismatch.
Result<FieldValue> checked_field(FieldValue value, std::optional<PointFieldType> type) {
  // Without a requested type the value keeps its own kind, so a plain 3 is stored as a Float.
  PointFieldType own = field_type(value);
  if (!type || *type == own) return value;
  // A number always fits the Integer request because number_to_int64 absorbs the extremes: 3.7 is
  // stored as 3, 1e300 as INT64_MAX and NaN as 0.
  if (own == PointFieldType::Float && *type == PointFieldType::Integer) {
    return FieldValue(number_to_int64(std::get<double>(value)));
  }
  // Unlike Integer, this request can refuse a number. Truncation comes before the range check, so
  // -0.5 becomes negative zero, passes and is stored as 0. For -1, 2^64 or NaN the comparison is
  // false, and control falls through to the mismatch error.
  if (own == PointFieldType::Float && *type == PointFieldType::UInteger) {
    double truncated = std::trunc(std::get<double>(value));
    if (truncated >= 0 && truncated < 18446744073709551616.0) return FieldValue(static_cast<uint64_t>(truncated));
  }
  // Input has just three kinds, so whatever is neither Boolean nor Float is a string. Strings are
  // not parsed: "4" with type Integer ends here too.
  const char* provided = own == PointFieldType::Boolean ? "boolean" : own == PointFieldType::Float ? "float" : "string";
  return generic_failure(std::string("Type mismatch: provided ") + provided + " value but expected type " +
                         enum_key(*type));
}

// Self is the deriving class, passed in so that create and from_measurement can build the full
// object and not just this base. The record is the only state, and the getters return copies of
// what it holds, so changing a returned value does not change the point.
template <class Self>
struct PointMethods : NativeObject {
  PointRecord record;

  // Serves both the JavaScript constructor and from_measurement, so the two ways of making a point
  // start from the same record: a measurement, no timestamp, no tags and no fields.
  static Result<std::unique_ptr<Self>> create(std::string measurement) {
    auto self = std::make_unique<Self>();
    self->record.measurement = std::move(measurement);
    return self;
  }
  // Needs env because it must produce the JavaScript object itself, handing the new native object
  // over to new_instance.
  static Result<napi_value> from_measurement(napi_env env, std::string measurement) {
    ZX_ASSIGN(auto self, create(std::move(measurement)));
    return new_instance<Self>(env, std::move(self));
  }

  std::optional<std::string> measurement() { return record.measurement; }
  std::optional<int64_t> timestamp() { return record.timestamp; }
  std::vector<std::string> tag_names() { return record.tag_names(); }
  std::optional<std::string> get_tag(std::string name) { return record.tag(name); }
  void set_tag(std::string name, std::string value) { record.tags[std::move(name)] = std::move(value); }
  // Removing a tag that is not there does nothing, whereas remove_field reports a missing name as
  // a failure.
  void remove_tag(std::string name) { record.tags.erase(name); }
  std::vector<std::string> get_field_names() { return record.field_names(); }
  bool has_fields() { return !record.fields.empty(); }
  std::optional<PointFieldType> get_field_type(std::string name) {
    const FieldValue* value = record.field(name);
    if (value == nullptr) return std::nullopt;
    return field_type(*value);
  }
  // Returns the value whatever its kind, so it has no mismatch failure; a missing field gives an
  // empty optional.
  std::optional<FieldValue> get_field(std::string name) {
    const FieldValue* value = record.field(name);
    if (value == nullptr) return std::nullopt;
    return *value;
  }
  // The typed getters do not convert. A field stored as Float 5.0 fails in get_int_field, and only
  // a missing name gives an empty result.
  Result<std::optional<double>> get_float_field(std::string name) { return record.typed_field<double>(name); }
  Result<std::optional<int64_t>> get_int_field(std::string name) { return record.typed_field<int64_t>(name); }
  Result<std::optional<uint64_t>> get_uinteger_field(std::string name) { return record.typed_field<uint64_t>(name); }
  Result<std::optional<std::string>> get_string_field(std::string name) {
    return record.typed_field<std::string>(name);
  }
  Result<std::optional<bool>> get_boolean_field(std::string name) { return record.typed_field<bool>(name); }

  // The typed setters replace the whole variant, so a name can change kind: a string set over a
  // float leaves one String field. They skip checked_field because the argument type already fixes
  // the kind.
  void set_float_field(std::string name, double value) { record.fields[std::move(name)] = value; }
  void set_int_field(std::string name, Int64Arg value) { record.fields[std::move(name)] = value.value; }
  void set_uinteger_field(std::string name, UInt64Arg value) { record.fields[std::move(name)] = value.value; }
  void set_string_field(std::string name, std::string value) { record.fields[std::move(name)] = std::move(value); }
  void set_boolean_field(std::string name, bool value) { record.fields[std::move(name)] = value; }

  // The check runs before the map is touched, so a mismatch keeps the earlier field. For example,
  // 3.7 with type Integer stores 3, while true with type Integer fails and changes nothing.
  Status set_field(std::string name, FieldInput value, std::optional<PointFieldType> type) {
    ZX_ASSIGN(FieldValue checked, checked_field(std::move(value.value), type));
    record.fields[std::move(name)] = std::move(checked);
    return {};
  }

  // Every value is classified before any field changes, so a failure leaves the record as it was.
  Status set_fields(JsValue object) {
    ZX_ASSIGN(napi_valuetype type, type_of(object.env, object.value));
    if (type == napi_undefined || type == napi_null) {
      return conversion_failure(object.env, object.value, napi_object_expected, "Object");
    }
    ZX_ASSIGN(auto names, property_names(object.env, object.value));
    std::vector<std::pair<std::string, FieldValue>> staged;
    staged.reserve(names.size());
    for (auto& [name, key] : names) {
      napi_value item;
      // Reading a property can run a JavaScript getter, which may throw. The error path therefore
      // gives a pending exception the chance to be reported before the generic message.
      napi_status status = napi_get_property(object.env, object.value, key, &item);
      if (status != napi_ok) {
        return take_exception_or(object.env, napi_failure(status, "Failed to read property `" + name + "`"));
      }
      ZX_ASSIGN(napi_valuetype item_type, type_of(object.env, item));
      // An undefined value leaves an existing field of that name alone. A null is not skipped: it
      // fails conversion, and with it the whole call.
      if (item_type == napi_undefined) continue;
      ZX_ASSIGN(FieldInput input, From<FieldInput>::convert(object.env, item));
      // No type is passed along here, so numbers given to set_fields are stored as Float.
      staged.emplace_back(std::move(name), std::move(input.value));
    }
    // This merges into the record: names in the object are added or overwritten, and other fields
    // stay.
    for (auto& [name, value] : staged) record.fields[std::move(name)] = std::move(value);
    return {};
  }

  Status remove_field(std::string name) { return record.remove_field(name); }
};

struct PointValues : PointMethods<PointValues> {
  static constexpr const char* kNativeName = "PointValues";
  void set_timestamp(TimestampArg value) { record.timestamp = value.value; }
};

struct Point : PointMethods<Point> {
  static constexpr const char* kNativeName = "Point";
  void set_measurement(std::string measurement) {
    // An empty name is ignored without an error, so the getter keeps returning the earlier
    // measurement.
    if (!measurement.empty()) record.measurement = std::move(measurement);
  }
  void set_timestamp(TimestampArg value) { record.timestamp = value.value; }
  // The result is empty when the record has no measurement or no fields. The zx:: qualifier is
  // required, since the unqualified name would find this member and not the free function.
  std::optional<std::string> to_line_protocol(std::optional<TimeUnitV2> precision,
                                              std::optional<DefaultTags> default_tags) {
    std::optional<StringMap> tags;
    // Keeps omitted default tags distinct from an empty map: the optional stays empty unless the
    // caller passed some.
    if (default_tags) tags = std::move(default_tags->tags);
    return zx::to_line_protocol(record, precision, tags, system_time_now());
  }
};

}  // namespace

// A pointer such as &PV::get_tag has the type of a member of PointMethods<PointValues>, not of
// PointValues. Code that takes the class from the pointer's type sees the base, and this gives the
// base the name of its deriving class.
template <class Self>
struct NativeName<PointMethods<Self>> {
  static constexpr const char* value = Self::kNativeName;
};
// The literals here and in the Point specialization must match kNativeName, or inherited and own
// methods would go by different class names.
template <>
struct NativeName<PointValues> {
  static constexpr const char* value = "PointValues";
};
template <>
struct NativeName<Point> {
  static constexpr const char* value = "Point";
};

namespace {

// Turns a member function pointer into its Node-API callback at compile time, one instantiation
// for each function.
template <auto Fn>
constexpr napi_callback cb = &Member<Fn>::callback;

using PV = PointValues;
// Built during static initialization. The measurement and timestamp accessors get a getter alone
// here; the timestamp is changed through the setTimestamp method.
ClassRegistration<PV> point_values_registration(
    "PointValues",
    {
        constructor(&Constructor<&PV::create>::callback),
        static_method("fromMeasurement", cb<&PV::from_measurement>),
        method("getBooleanField", cb<&PV::get_boolean_field>),
        method("getField", cb<&PV::get_field>),
        method("getFieldNames", cb<&PV::get_field_names>),
        method("getFieldType", cb<&PV::get_field_type>),
        method("getFloatField", cb<&PV::get_float_field>),
        method("getIntField", cb<&PV::get_int_field>),
        method("getStringField", cb<&PV::get_string_field>),
        method("getTag", cb<&PV::get_tag>),
        method("getUintegerField", cb<&PV::get_uinteger_field>),
        method("hasFields", cb<&PV::has_fields>),
        accessor("measurement", cb<&PV::measurement>),
        method("removeField", cb<&PV::remove_field>),
        method("removeTag", cb<&PV::remove_tag>),
        method("setBooleanField", cb<&PV::set_boolean_field>),
        method("setField", cb<&PV::set_field>),
        method("setFields", cb<&PV::set_fields>),
        method("setFloatField", cb<&PV::set_float_field>),
        method("setIntField", cb<&PV::set_int_field>),
        method("setStringField", cb<&PV::set_string_field>),
        method("setTag", cb<&PV::set_tag>),
        method("setTimestamp", cb<&PV::set_timestamp>),
        method("setUintegerField", cb<&PV::set_uinteger_field>),
        accessor("tagNames", cb<&PV::tag_names>),
        accessor("timestamp", cb<&PV::timestamp>),
    });

using P = Point;
// A second callback on an accessor is its setter, which makes measurement and timestamp
// assignable. Point also inherits get_field and set_field, but they are not listed, so JavaScript
// does not see them on this class.
ClassRegistration<P> point_registration(
    "Point",
    {
        constructor(&Constructor<&P::create>::callback),
        static_method("fromMeasurement", cb<&P::from_measurement>),
        method("getBooleanField", cb<&P::get_boolean_field>),
        method("getFieldNames", cb<&P::get_field_names>),
        method("getFieldType", cb<&P::get_field_type>),
        method("getFloatField", cb<&P::get_float_field>),
        method("getIntField", cb<&P::get_int_field>),
        method("getStringField", cb<&P::get_string_field>),
        method("getTag", cb<&P::get_tag>),
        method("getUintegerField", cb<&P::get_uinteger_field>),
        method("hasFields", cb<&P::has_fields>),
        accessor("measurement", cb<&P::measurement>, cb<&P::set_measurement>),
        method("removeField", cb<&P::remove_field>),
        method("removeTag", cb<&P::remove_tag>),
        method("setBooleanField", cb<&P::set_boolean_field>),
        method("setFields", cb<&P::set_fields>),
        method("setFloatField", cb<&P::set_float_field>),
        method("setIntField", cb<&P::set_int_field>),
        method("setStringField", cb<&P::set_string_field>),
        method("setTag", cb<&P::set_tag>),
        method("setUintegerField", cb<&P::set_uinteger_field>),
        accessor("tagNames", cb<&P::tag_names>),
        accessor("timestamp", cb<&P::timestamp>, cb<&P::set_timestamp>),
        method("toLineProtocol", cb<&P::to_line_protocol>),
    });

}  // namespace

}  // namespace zx::js
