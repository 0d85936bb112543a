// Module entry: defines every registered class and enumeration on `exports`, once per
// JavaScript environment (the main thread and each worker thread).
#include <mutex>

#include "napi/class.h"
#include "napi/env_state.h"
#include "napi/errors.h"

namespace zx::js {

namespace {

// Exported with no members and no constructor: `new Value()` throws.
struct Value : NativeObject {};
ClassRegistration<Value> value_registration("Value", {});

std::mutex& registration_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

}  // namespace zx::js

NAPI_MODULE_INIT() {
  using namespace zx::js;
  // Environments register one after another.
  std::lock_guard<std::mutex> lock(registration_mutex());
  auto status = define_exports(env, exports);
  if (status.ok()) status = define_error_class_setter(env, exports);
  if (status.ok()) {
    for (auto hook : registration_hooks()) {
      status = hook(env);
      if (!status.ok()) break;
    }
  }
  if (!status.ok()) {
    throw_error(env, status.error());
    return nullptr;
  }
  return exports;
}
