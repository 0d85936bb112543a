// Export registry and the calling convention of every exported member. A class is declared
// once, member by member, in registration order; each member's C++ signature decides how its
// arguments are read and its result is returned.
#pragma once

#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "napi/convert.h"

namespace zx::js {

// Base of every native object wrapped into a JavaScript instance, so that unwrapping checks
// the real type instead of trusting the receiver.
struct NativeObject {
  virtual ~NativeObject() = default;
};

template <class T>
struct NativeName;  // static constexpr const char* value: the type name used in unwrap failures

struct MemberDescriptor {
  std::string name;
  napi_callback method = nullptr;
  napi_callback getter = nullptr;
  napi_callback setter = nullptr;
  bool is_static = false;
  bool is_constructor = false;
};

struct ClassEntry {
  std::type_index type;
  std::string js_name;
  std::vector<MemberDescriptor> members;
};

struct EnumEntry {
  std::string js_name;
  Result<napi_value> (*factory)(napi_env);
};

// Filled once per process by the module's entry point (bindings/module.cc), which names every
// class and enumeration in order; read by every environment's registration.
std::vector<ClassEntry>& class_registry();
std::vector<EnumEntry>& enum_registry();

// Adds (or extends) the class entry for the native type.
void register_class(std::type_index type, const char* js_name, std::vector<MemberDescriptor> members);
void register_enum(const char* js_name, Result<napi_value> (*factory)(napi_env));

// Defines every registered class and enumeration on `exports` for one environment.
Status define_exports(napi_env env, napi_value exports);

// Per-environment table of class constructors, for native instance creation.
Result<napi_value> class_constructor(napi_env env, std::type_index type);

// Creates an instance of a registered class around a native object (the constructor callback
// sees the per-thread flag and leaves `this` to us).
Result<napi_value> wrap_new_instance(napi_env env, std::type_index type, const napi_type_tag& tag,
                                     std::unique_ptr<NativeObject> object);

// Runs a callback body, turning a failure (or a C++ exception, which must never escape into
// Node) into a JavaScript exception. Returns nullptr after throwing.
template <class F>
napi_value run_callback(napi_env env, F&& body) {
  try {
    Result<napi_value> result = body();
    if (result.ok()) return result.value();
    throw_error(env, result.error());
  } catch (const std::bad_alloc&) {
    throw_error(env, generic_failure("Out of memory"));
  } catch (const std::exception& e) {
    throw_error(env, generic_failure(e.what()));
  }
  return nullptr;
}

// Whether native code is creating an instance right now (the constructor must step aside).
bool& creating_native_instance();

// No member declares more arguments than this.
inline constexpr size_t kMaxArguments = 8;

struct CallInfo {
  napi_value this_arg = nullptr;
  std::array<napi_value, kMaxArguments> args{};
};
Result<CallInfo> read_call(napi_env env, napi_callback_info info, size_t declared);

// The type tag of a class's instances. Every add-on of an environment shares the one wrap slot,
// so `napi_unwrap` hands back whatever pointer another add-on stored there: only the tag, set
// by our constructor and checked before unwrapping, says that an object is ours, and of which
// class. Derived from the native type name (unique per class) and from this copy of the module.
napi_type_tag class_tag(const char* native_name);

template <class T>
const napi_type_tag& class_tag() {
  static const napi_type_tag tag = class_tag(NativeName<T>::value);
  return tag;
}

ModuleError unwrap_failure(napi_status status, const char* native_name);

template <class T>
Result<T*> unwrap_this(napi_env env, napi_value this_arg) {
  if (this_arg == nullptr) return invalid_arg("referenced ptr is null");
  bool tagged = false;
  napi_status status = napi_check_object_type_tag(env, this_arg, &class_tag<T>(), &tagged);
  if (status != napi_ok || !tagged) return unwrap_failure(status, NativeName<T>::value);
  void* raw = nullptr;
  status = napi_unwrap(env, this_arg, &raw);
  T* object = status == napi_ok ? dynamic_cast<T*>(static_cast<NativeObject*>(raw)) : nullptr;
  if (object == nullptr) return unwrap_failure(status, NativeName<T>::value);
  return object;
}

// ---- signature-driven invokers ----

template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {
  using value_type = T;
};

// Calls `call()` and converts whatever it returns (plain value, Result<T>, Status, void).
template <class F>
Result<napi_value> call_and_convert(napi_env env, F&& call) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    call();
    return To<Undefined>::convert(env, Undefined{});
  } else if constexpr (std::is_same_v<R, Status>) {
    ZX_TRY(call());
    return To<Undefined>::convert(env, Undefined{});
  } else if constexpr (IsResult<R>::value) {
    R result = call();
    if (!result.ok()) return std::move(result).error();
    return To<typename IsResult<R>::value_type>::convert(env, result.value());
  } else {
    return To<R>::convert(env, call());
  }
}

// Converts the arguments first to last; the first failure ends the conversion.
template <class... A, size_t... I>
Result<std::tuple<A...>> convert_args(napi_env env, const std::array<napi_value, kMaxArguments>& argv,
                                      std::index_sequence<I...>) {
  static_assert(sizeof...(A) <= kMaxArguments);
  std::tuple<std::optional<A>...> slots;
  std::optional<ModuleError> failure;
  auto one = [&](auto& slot, napi_value value) {
    using T = typename std::decay_t<decltype(slot)>::value_type;
    if (failure) return;
    auto converted = From<T>::convert(env, value);
    if (converted.ok()) {
      slot.emplace(std::move(converted).value());
    } else {
      failure = std::move(converted).error();
    }
  };
  (one(std::get<I>(slots), argv[I]), ...);
  if (failure) return std::move(*failure);
  return std::tuple<A...>(std::move(*std::get<I>(slots))...);
}

template <auto Fn>
struct Member;

// The calling convention of an instance member: read the call, unwrap `this` as C, convert
// the arguments, call, convert the result.
template <class C, class R, class... A, class Call>
napi_value invoke_member(napi_env env, napi_callback_info info, Call&& call_member) {
  return run_callback(env, [&]() -> Result<napi_value> {
    ZX_ASSIGN(CallInfo call, read_call(env, info, sizeof...(A)));
    ZX_ASSIGN(C * self, unwrap_this<C>(env, call.this_arg));
    ZX_ASSIGN(auto args, (convert_args<std::decay_t<A>...>(env, call.args, std::index_sequence_for<A...>{})));
    return call_and_convert(env, [&]() -> decltype(auto) {
      return std::apply([&](auto&&... a) -> R { return call_member(self, std::move(a)...); }, std::move(args));
    });
  });
}

// Instance member: Ret (C::*)(Args...), const or not.
template <class C, class R, class... A, R (C::*Fn)(A...)>
struct Member<Fn> {
  static napi_value callback(napi_env env, napi_callback_info info) {
    return invoke_member<C, R, A...>(env, info, [](C* self, auto&&... a) -> R { return (self->*Fn)(std::move(a)...); });
  }
};

template <class C, class R, class... A, R (C::*Fn)(A...) const>
struct Member<Fn> {
  static napi_value callback(napi_env env, napi_callback_info info) {
    return invoke_member<C, R, A...>(env, info, [](C* self, auto&&... a) -> R { return (self->*Fn)(std::move(a)...); });
  }
};

// Static member: Ret (*)(napi_env, Args...) — static members get the environment because they
// typically create instances.
template <class R, class... A, R (*Fn)(napi_env, A...)>
struct Member<Fn> {
  static napi_value callback(napi_env env, napi_callback_info info) {
    return run_callback(env, [&]() -> Result<napi_value> {
      ZX_ASSIGN(CallInfo call, read_call(env, info, sizeof...(A)));
      ZX_ASSIGN(auto args, (convert_args<std::decay_t<A>...>(env, call.args, std::index_sequence_for<A...>{})));
      return call_and_convert(env, [&]() -> decltype(auto) {
        return std::apply([&](auto&&... a) -> R { return Fn(env, std::move(a)...); }, std::move(args));
      });
    });
  }
};

// Constructor: Result<std::unique_ptr<T>> (*)(Args...). The new native object is wrapped
// into `this` and destroyed by the finaliser.
void finalize_native(napi_env env, void* data, void* hint);

// Tags `instance` with its class's tag and wraps `object` into it. On failure the object is
// destroyed and nothing is wrapped.
Status attach_native(napi_env env, napi_value instance, const napi_type_tag& tag, std::unique_ptr<NativeObject> object);

// Fails (InvalidArg) when a constructor is called as a plain function: `this` is then the
// caller's receiver (often the global object), never a new instance to wrap.
Status require_new(napi_env env, napi_callback_info info);

template <auto Factory>
struct Constructor;

template <class T, class... A, Result<std::unique_ptr<T>> (*Factory)(A...)>
struct Constructor<Factory> {
  static napi_value callback(napi_env env, napi_callback_info info) {
    if (creating_native_instance()) {
      napi_value this_arg = nullptr;
      napi_get_cb_info(env, info, nullptr, nullptr, &this_arg, nullptr);
      return this_arg;
    }
    return run_callback(env, [&]() -> Result<napi_value> {
      ZX_TRY(require_new(env, info));
      ZX_ASSIGN(CallInfo call, read_call(env, info, sizeof...(A)));
      ZX_ASSIGN(auto args, (convert_args<std::decay_t<A>...>(env, call.args, std::index_sequence_for<A...>{})));
      ZX_ASSIGN(std::unique_ptr<T> object,
                std::apply([&](auto&&... a) { return Factory(std::move(a)...); }, std::move(args)));
      ZX_TRY(attach_native(env, call.this_arg, class_tag<T>(), std::move(object)));
      return call.this_arg;
    });
  }
};

inline MemberDescriptor method(const char* name, napi_callback callback) {
  return MemberDescriptor{name, callback, nullptr, nullptr, false, false};
}
inline MemberDescriptor static_method(const char* name, napi_callback callback) {
  return MemberDescriptor{name, callback, nullptr, nullptr, true, false};
}
inline MemberDescriptor accessor(const char* name, napi_callback getter, napi_callback setter = nullptr) {
  return MemberDescriptor{name, nullptr, getter, setter, false, false};
}
inline MemberDescriptor constructor(napi_callback callback) {
  return MemberDescriptor{"constructor", callback, nullptr, nullptr, false, true};
}

// Registers the class of native type T under its JavaScript name, members in order.
template <class T>
void register_class(const char* js_name, std::vector<MemberDescriptor> members) {
  register_class(std::type_index(typeid(T)), js_name, std::move(members));
}

// Creates a new instance of the registered class for T.
template <class T>
Result<napi_value> new_instance(napi_env env, std::unique_ptr<T> object) {
  return wrap_new_instance(env, std::type_index(typeid(T)), class_tag<T>(),
                           std::unique_ptr<NativeObject>(std::move(object)));
}

}  // namespace zx::js
