// Per-environment state (one per main thread or worker thread that loads the module).
#pragma once

#include <functional>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "napi/napi.h"

namespace zx::js {

struct EnvState {
  std::unordered_map<std::type_index, napi_ref> constructors;
  // Run when the environment shuts down, before native objects that are still alive would
  // otherwise be torn down by the process exit.
  std::vector<std::function<void()>> cleanup;
};

// The state of this environment; created at registration.
EnvState* env_state(napi_env env);
EnvState* create_env_state(napi_env env);

}  // namespace zx::js
