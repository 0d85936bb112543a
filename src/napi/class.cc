/*
 * Turns process-wide lists of class and enum descriptions into constructors and values on a
 * module's exports, and ties native objects to their JavaScript instances. Registration fills the
 * two lists first; define_exports then walks them for one environment and keeps a reference to
 * each constructor in that environment's state, where class_constructor finds it again. An
 * instance gets its native object through attach_native, reached either from a JavaScript `new` or
 * from wrap_new_instance. The latter raises a per-thread flag so that the constructor callback
 * hands back `this` untouched. Once attached, the object belongs to the finaliser.
 */
#include "napi/class.h"

#include <cstdint>

#include "napi/env_state.h"
#include "napi/errors.h"

namespace zx::js {

namespace {

napi_value throw_no_constructor(napi_env env, napi_callback_info info) {
  if (creating_native_instance()) {  // wrap_new_instance() makes instances of such classes
    napi_value this_arg = nullptr;
    napi_get_cb_info(env, info, nullptr, nullptr, &this_arg, nullptr);
    return this_arg;
  }
  // Thrown without a `code`: there is no constructor to call.
  throw_uncoded(env, "Class contains no `constructor`, can not new it!");
  return nullptr;
}

}  // namespace

std::vector<ClassEntry>& class_registry() {
  static std::vector<ClassEntry> registry;
  return registry;
}

std::vector<EnumEntry>& enum_registry() {
  static std::vector<EnumEntry> registry;
  return registry;
}

void register_class(std::type_index type, const char* js_name, std::vector<MemberDescriptor> members) {
  for (auto& entry : class_registry()) {
    // A second registration of the same type only appends its members: the entry keeps its first
    // JavaScript name and the new `js_name` is ignored.
    if (entry.type == type) {
      for (auto& m : members) entry.members.push_back(std::move(m));
      return;
    }
  }
  // Registration has to be complete before the first define_exports. Constructors keep a pointer
  // into `js_name`, and growing this vector may move the strings.
  class_registry().push_back(ClassEntry{type, js_name, std::move(members)});
}

void register_enum(const char* js_name, Result<napi_value> (*factory)(napi_env)) {
  enum_registry().push_back(EnumEntry{js_name, factory});
}

// Gives nullptr both when the call fails and when the environment has no data set yet, so callers
// have one case to test.
EnvState* env_state(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok) return nullptr;
  return static_cast<EnvState*>(data);
}

// Stops at the first failure; classes and enums defined before it stay on `exports`.
Status define_exports(napi_env env, napi_value exports) {
  EnvState* state = create_env_state(env);
  if (state == nullptr) return generic_failure("Failed to create the module's environment state");
  for (const auto& entry : class_registry()) {
    // Stays in place unless a member is marked as the constructor; if several are, the last one
    // wins.
    napi_callback ctor = throw_no_constructor;
    // Instance members go onto the prototype with napi_define_properties rather than through
    // napi_define_class: the latter gives methods a receiver signature, so a call on a foreign
    // receiver would fail with V8's "Illegal invocation" before the member could say which
    // native type it expected.
    std::vector<napi_property_descriptor> statics, instance;
    for (const auto& m : entry.members) {
      if (m.is_constructor) {
        ctor = m.method;
        continue;
      }
      napi_property_descriptor p{};
      // The descriptor borrows the name from the registry entry, which outlives the define calls
      // below.
      p.utf8name = m.name.c_str();
      p.method = m.method;
      p.getter = m.getter;
      p.setter = m.setter;
      p.attributes = m.is_static
                         ? static_cast<napi_property_attributes>(napi_static | napi_writable | napi_configurable)
                         : static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
      (m.is_static ? statics : instance).push_back(p);
    }
    napi_value cls, prototype;
    // The JavaScript name travels as the constructor's data, for the message of a call without
    // `new` (the registry lives as long as the process).
    void* ctor_data = const_cast<char*>(entry.js_name.c_str());
    // The three steps share one status: each runs only if the one before succeeded, so `cls` and
    // `prototype` are not read before they are set.
    napi_status status = napi_define_class(env, entry.js_name.data(), entry.js_name.size(), ctor, ctor_data,
                                           statics.size(), statics.data(), &cls);
    if (status == napi_ok) status = napi_get_named_property(env, cls, "prototype", &prototype);
    if (status == napi_ok) status = napi_define_properties(env, prototype, instance.size(), instance.data());
    if (status != napi_ok) return napi_failure(status, "Failed to define class `" + entry.js_name + "`");
    napi_ref ref;
    // An initial count of 1 makes the reference strong, so the constructor stays reachable for
    // class_constructor even if scripts drop it from the exports.
    status = napi_create_reference(env, cls, 1, &ref);
    if (status != napi_ok) return napi_failure(status, "Failed to keep class `" + entry.js_name + "`");
    state->constructors[entry.type] = ref;
    status = napi_set_named_property(env, exports, entry.js_name.c_str(), cls);
    if (status != napi_ok) return napi_failure(status, "Failed to export class `" + entry.js_name + "`");
  }
  for (const auto& entry : enum_registry()) {
    ZX_ASSIGN(napi_value object, entry.factory(env));
    napi_status status = napi_set_named_property(env, exports, entry.js_name.c_str(), object);
    if (status != napi_ok) return napi_failure(status, "Failed to export enum `" + entry.js_name + "`");
  }
  return {};
}

Result<napi_value> class_constructor(napi_env env, std::type_index type) {
  EnvState* state = env_state(env);
  if (state == nullptr) return generic_failure("The module is not registered in this environment");
  auto it = state->constructors.find(type);
  if (it == state->constructors.end()) return generic_failure("Class is not registered");
  napi_value cls;
  napi_status status = napi_get_reference_value(env, it->second, &cls);
  // A reference whose value has been collected reads as napi_ok with a null result, hence the
  // second test.
  if (status != napi_ok || cls == nullptr) return napi_failure(status, "Failed to get class constructor");
  return cls;
}

// Per thread because worker environments run on threads of their own: one creating an instance
// must not change how another's constructors behave.
bool& creating_native_instance() {
  thread_local bool flag = false;
  return flag;
}

// The pointer must be the `NativeObject*` given to napi_wrap; the virtual destructor then destroys
// the derived object.
void finalize_native(napi_env, void* data, void*) { delete static_cast<NativeObject*>(data); }

Status attach_native(napi_env env, napi_value instance, const napi_type_tag& tag,
                     std::unique_ptr<NativeObject> object) {
  napi_status status = napi_type_tag_object(env, instance, &tag);
  // The pointer is stored as `NativeObject*`, the type that finalize_native and unwrap_this cast
  // it back to. Storing a derived pointer instead could give a wrong address after the cast.
  if (status == napi_ok) status = napi_wrap(env, instance, object.get(), finalize_native, nullptr, nullptr);
  if (status != napi_ok) return napi_failure(status, "Failed to initialize class `constructor`");
  object.release();  // owned by the finaliser from here on
  return {};
}

Result<napi_value> wrap_new_instance(napi_env env, std::type_index type, const napi_type_tag& tag,
                                     std::unique_ptr<NativeObject> object) {
  ZX_ASSIGN(napi_value cls, class_constructor(env, type));
  napi_value instance;
  creating_native_instance() = true;
  napi_status status = napi_new_instance(env, cls, 0, nullptr, &instance);
  // Lowered before the status is looked at, so that the early return cannot leave it raised. A
  // raised flag would make the next `new` from JavaScript yield an instance with no native object.
  creating_native_instance() = false;
  if (status != napi_ok) return take_exception_or(env, napi_failure(status, "Failed to create class instance"));
  ZX_TRY(attach_native(env, instance, tag, std::move(object)));
  return instance;
}

Status require_new(napi_env env, napi_callback_info info) {
  napi_value new_target = nullptr;
  void* data = nullptr;
  napi_status status = napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data);
  if (status == napi_ok) status = napi_get_new_target(env, info, &new_target);
  if (status != napi_ok) return napi_failure(status, "Failed to initialize napi function call.");
  // Node-API gives a null new.target for a plain call, so a non-null one proves that `this` is a
  // fresh instance.
  if (new_target != nullptr) return {};
  // The class's JavaScript name is the constructor's data (see define_exports).
  const char* js_name = data ? static_cast<const char*>(data) : "constructor";
  return invalid_arg(std::string("Class constructor ") + js_name + " cannot be invoked without 'new'");
}

napi_type_tag class_tag(const char* native_name) {
  // FNV-1a of the name, beside a word that tells this copy of the module from any other copy
  // loaded into the same process (the address of one of its own objects).
  uint64_t hash = 0xcbf29ce484222325ull;
  // The product wraps modulo 2^64, as the hash requires; the name "a" gives 0xaf63dc4c8601ec8c.
  // The cast keeps bytes above 127 from being sign-extended.
  for (const char* c = native_name; *c; ++c) hash = (hash ^ static_cast<unsigned char>(*c)) * 0x100000001b3ull;
  // Static so that its address, and with it the tag, is the same on every call.
  static const char anchor = 0;
  uint64_t module_word = 0x7a65706879786462ull ^ static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&anchor));
  return napi_type_tag{hash, module_word};
}

// The status is napi_ok when the calls succeeded but the tag or the dynamic type did not match. It
// is replaced so that a failure never carries a success status.
ModuleError unwrap_failure(napi_status status, const char* native_name) {
  return napi_failure(
      status == napi_ok ? napi_invalid_arg : status,
      std::string("Failed to unwrap exclusive reference of `") + native_name + "` type from napi value");
}

Result<CallInfo> read_call(napi_env env, napi_callback_info info, size_t declared) {
  CallInfo call;
  // Goes in as the capacity of `args`, so `declared` must not exceed kMaxArguments. Node-API fills
  // missing arguments with undefined and drops surplus ones: with 3 declared and 1 passed, args[1]
  // and args[2] are undefined.
  size_t argc = declared;
  napi_status status = napi_get_cb_info(env, info, &argc, declared ? call.args.data() : nullptr, &call.this_arg,
                                        nullptr);
  if (status != napi_ok) return napi_failure(status, "Failed to initialize napi function call.");
  return call;
}

}  // namespace zx::js
