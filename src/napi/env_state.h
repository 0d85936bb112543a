// Per-environment state (one per main thread or worker thread that loads the module).
#pragma once

#include <memory>
#include <typeindex>
#include <unordered_map>

#include "napi/napi.h"

namespace zx::js {

class CompletionChannel;

struct EnvState {
  std::unordered_map<std::type_index, napi_ref> constructors;
  std::shared_ptr<CompletionChannel> completions;  // made with the first promise
  napi_ref error_class = nullptr;                  // ZephyxDbError of lib/errors.js, once given
};

// The state of this environment; created at registration.
EnvState* env_state(napi_env env);
EnvState* create_env_state(napi_env env);

}  // namespace zx::js
