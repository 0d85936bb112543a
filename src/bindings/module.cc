// Module entry: the list of the module's classes and enumerations, registered once per
// process in this order, and defined on `exports` once per JavaScript environment (the main
// thread and each worker thread), whose environment object (napi/env_state.h) is made here.
#include <mutex>

#include "bindings/registrations.h"
#include "napi/class.h"
#include "napi/env_state.h"
#include "napi/errors.h"

namespace zx::js {

namespace {

// Exported with no members and no constructor: `new Value()` throws.
struct Value : NativeObject {};

void register_everything() {
  register_class<Value>("Value", {});
  register_client_class();
  register_query_handle_class();
  register_point_support_class();
  register_enums();
}

// useChunkHelpers(helpers): index.js hands over lib/rows.js once, at load; the row
// writers of every query of this environment take their JavaScript helpers from there.
napi_value use_chunk_helpers(napi_env env, napi_callback_info info) {
  return run_callback(env, [&]() -> Result<napi_value> {
    ZX_ASSIGN(CallInfo call, read_call(env, info, 1));
    napi_valuetype type = napi_undefined;
    if (call.args[0] == nullptr || napi_typeof(env, call.args[0], &type) != napi_ok || type != napi_object)
      return invalid_arg("the chunk helpers must be an object");
    EnvState* state = env_state(env);
    if (state == nullptr) return generic_failure("The module is not registered in this environment");
    napi_ref ref;
    napi_status status = napi_create_reference(env, call.args[0], 1, &ref);
    if (status != napi_ok) return napi_failure(status, "Failed to keep the chunk helpers");
    if (state->chunk_helpers) napi_delete_reference(env, state->chunk_helpers);
    state->chunk_helpers = ref;
    return To<Undefined>::convert(env, Undefined{});
  });
}

Status define_module_functions(napi_env env, napi_value exports) {
  napi_value fn;
  napi_status status = napi_create_function(env, "useChunkHelpers", NAPI_AUTO_LENGTH, use_chunk_helpers, nullptr, &fn);
  if (status == napi_ok) status = napi_set_named_property(env, exports, "useChunkHelpers", fn);
  if (status != napi_ok) return napi_failure(status, "Failed to export `useChunkHelpers`");
  return {};
}

std::mutex& registration_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

}  // namespace zx::js

NAPI_MODULE_INIT() {
  using namespace zx::js;
  static std::once_flag registered;
  std::call_once(registered, register_everything);
  // Environments define their exports one after another.
  std::lock_guard<std::mutex> lock(registration_mutex());
  auto status = define_exports(env, exports);
  if (status.ok()) status = define_module_functions(env, exports);
  if (status.ok()) status = define_error_class_setter(env, exports);
  if (!status.ok()) {
    throw_error(env, status.error());
    return nullptr;
  }
  return exports;
}
