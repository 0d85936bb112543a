#include "napi/errors.h"

namespace zx::js {

namespace {

// Holds a JavaScript value alive while a failure carries it; lives on the JavaScript thread.
struct JsCapturedValue : CapturedValue {
  napi_env env;
  napi_ref ref;
  JsCapturedValue(napi_env e, napi_ref r) : env(e), ref(r) {}
  ~JsCapturedValue() override { napi_delete_reference(env, ref); }
};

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
      napi_create_error(env, code, message, &result) != napi_ok) {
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
