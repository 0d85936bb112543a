// The boundary between ModuleError values and JavaScript exceptions.
#pragma once

#include <string>

#include "napi/napi.h"
#include "result.h"

namespace zx::js {

// A ModuleError for a failed Node-API call: the status keeps the Node-API number.
ModuleError napi_failure(napi_status status, std::string reason);

// Captures the pending JavaScript exception (if any) into a ModuleError, so that it reaches
// the caller unchanged. Falls back to `fallback` when no exception is pending.
ModuleError take_exception_or(napi_env env, ModuleError fallback);

// Builds the Error value for a failure: the captured Error when there is one, otherwise a new
// ZephyxDbError (a plain Error before the class is given) with `code` = status name and
// `message` = reason, plus `cause` and extra properties.
Result<napi_value> error_value(napi_env env, const ModuleError& error);

// Defines `exports.useErrorClass(ZephyxDbError)`, through which the JavaScript layer gives
// this environment the class of the errors the module raises (lib/errors.js).
Status define_error_class_setter(napi_env env, napi_value exports);

// Throws the failure into JavaScript (nothing when an exception is already pending).
void throw_error(napi_env env, const ModuleError& error);

// Throws an error of the module's class with `message` and no `code`.
void throw_uncoded(napi_env env, const char* message);

}  // namespace zx::js
