#include "napi/errors.h"

#include "napi/env_state.h"

namespace zx::js {

namespace {

// Holds a JavaScript value alive while a failure carries it; lives on the JavaScript thread.
struct JsCapturedValue : CapturedValue {
  napi_env env;
  napi_ref ref;
  JsCapturedValue(napi_env e, napi_ref r) : env(e), ref(r) {}
  ~JsCapturedValue() override { napi_delete_reference(env, ref); }
};

// A new error of the environment's error class with `message` and `code` (none when null); a
// plain Error when the class has not been given (or cannot be reached).
// An exception already pending is left as it is (the class cannot run then; the plain Error
// is made without running JavaScript).
napi_status new_error(napi_env env, napi_value code, napi_value message, napi_value* result) {
  EnvState* state = env_state(env);
  napi_value cls = nullptr;
  bool pending = false;
  if (state != nullptr && state->error_class != nullptr && napi_is_exception_pending(env, &pending) == napi_ok &&
      !pending && napi_get_reference_value(env, state->error_class, &cls) == napi_ok && cls != nullptr) {
    if (napi_new_instance(env, cls, 1, &message, result) == napi_ok) {
      return code == nullptr ? napi_ok : napi_set_named_property(env, *result, "code", code);
    }
    // What the constructor threw is dropped for the plain Error.
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_value ignored;
      napi_get_and_clear_last_exception(env, &ignored);
    }
  }
  return napi_create_error(env, code, message, result);
}

napi_value use_error_class(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value arg = nullptr;
  napi_valuetype type = napi_undefined;
  EnvState* state = env_state(env);
  if (napi_get_cb_info(env, info, &argc, &arg, nullptr, nullptr) != napi_ok || argc < 1 ||
      napi_typeof(env, arg, &type) != napi_ok || type != napi_function || state == nullptr) {
    throw_error(env, invalid_arg("useErrorClass takes the error class"));
    return nullptr;
  }
  napi_ref ref;
  if (napi_create_reference(env, arg, 1, &ref) != napi_ok) {
    throw_error(env, generic_failure("Failed to keep the error class"));
    return nullptr;
  }
  if (state->error_class != nullptr) napi_delete_reference(env, state->error_class);
  state->error_class = ref;
  return nullptr;
}

}  // namespace

ModuleError napi_failure(napi_status status, std::string reason) {
  return ModuleError(status_from_number(static_cast<int>(status)), std::move(reason));
}

ModuleError take_exception_or(napi_env env, ModuleError fallback) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) return fallback;
  napi_value exception;
  if (napi_get_and_clear_last_exception(env, &exception) != napi_ok) return fallback;
  napi_ref ref;
  if (napi_create_reference(env, exception, 1, &ref) != napi_ok) return fallback;
  fallback.captured = std::make_shared<JsCapturedValue>(env, ref);
  return fallback;
}

Result<napi_value> error_value(napi_env env, const ModuleError& error) {
  if (auto* held = dynamic_cast<JsCapturedValue*>(error.captured.get())) {
    napi_value value;
    if (napi_get_reference_value(env, held->ref, &value) == napi_ok && value) {
      // A captured exception is passed on exactly as JavaScript threw it.
      return value;
    }
  }
  napi_value code, message, result;
  if (napi_create_string_utf8(env, status_name(error.status), NAPI_AUTO_LENGTH, &code) != napi_ok ||
      napi_create_string_utf8(env, error.reason.data(), error.reason.size(), &message) != napi_ok ||
      new_error(env, code, message, &result) != napi_ok) {
    return generic_failure("Failed to create an Error value");
  }
  if (error.cause) {
    auto cause = error_value(env, *error.cause);
    if (cause.ok()) napi_set_named_property(env, result, "cause", cause.value());
  }
  if (error.extras) {
    for (const auto& extra : *error.extras) {
      napi_value v;
      napi_status s = extra.is_number ? napi_create_double(env, extra.number, &v)
                                      : napi_create_string_utf8(env, extra.text.data(), extra.text.size(), &v);
      if (s == napi_ok) napi_set_named_property(env, result, extra.name.c_str(), v);
    }
  }
  return result;
}

Status define_error_class_setter(napi_env env, napi_value exports) {
  napi_value fn;
  napi_status status = napi_create_function(env, "useErrorClass", NAPI_AUTO_LENGTH, use_error_class, nullptr, &fn);
  if (status == napi_ok) status = napi_set_named_property(env, exports, "useErrorClass", fn);
  if (status != napi_ok) return napi_failure(status, "Failed to export `useErrorClass`");
  return {};
}

void throw_uncoded(napi_env env, const char* message) {
  napi_value text, error;
  if (napi_create_string_utf8(env, message, NAPI_AUTO_LENGTH, &text) == napi_ok &&
      new_error(env, nullptr, text, &error) == napi_ok) {
    napi_throw(env, error);
  } else {
    napi_throw_error(env, nullptr, message);
  }
}

void throw_error(napi_env env, const ModuleError& error) {
  if (error.status == ErrorStatus::PendingException && !error.captured) return;
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    // Rethrowing the pending exception unchanged is the same as leaving it pending.
    return;
  }
  auto value = error_value(env, error);
  if (value.ok()) {
    napi_throw(env, value.value());
  } else {
    napi_throw_error(env, status_name(error.status), error.reason.c_str());
  }
}

}  // namespace zx::js
