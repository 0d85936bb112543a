// The environment object (napi/env_state.h): its creation, its clean-up in the order written
// there, and the environment's claim on the process-wide runtime.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "client/http_client.h"
#include "napi/env_state.h"
#include "napi/errors.h"
#include "query/query_processor.h"
#include "runtime.h"

namespace zx::js {

namespace {

// Counting and the runtime's start and stop happen under one lock: otherwise an environment
// could find the runtime running, and the last other environment could shut it down before
// the newcomer is counted, leaving a live environment without a runtime for good.
std::mutex claims_mutex;
int claims = 0;

void run_clean_up(void* data) { static_cast<EnvState*>(data)->clean_up(); }

void delete_env_state(napi_env, void* data, void*) { delete static_cast<EnvState*>(data); }

napi_value no_op(napi_env, napi_callback_info) { return nullptr; }

}  // namespace

EnvState::~EnvState() {
  // Normally clean_up() has run from its hook already; this covers a state whose hook could
  // not be registered.
  // The references (constructors, helpers) are the environment's: it frees them itself.
  clean_up();
}

Status EnvState::claim_runtime() {
  if (!writes) writes = std::make_shared<RequestGroup>();
  if (runtime_claimed) return {};
  std::lock_guard<std::mutex> lock(claims_mutex);
  ZX_TRY(runtime::ensure());
  ++claims;
  runtime_claimed = true;
  return {};
}

void EnvState::track(const std::shared_ptr<query::Query>& query) {
  // Forget queries that are gone, so that the list stays within twice the open queries. A
  // query is gone once its handle is collected, so thousands may wait for the collector under
  // a load of small queries: sweeping at every query would cost as much each time.
  if (open_queries.size() >= open_queries_swept * 2) {
    std::erase_if(open_queries, [](const std::weak_ptr<query::Query>& w) { return w.expired(); });
    open_queries_swept = std::max<size_t>(open_queries.size(), 16);
  }
  open_queries.push_back(query);
}

std::shared_ptr<std::atomic<bool>> EnvState::connect_flag() {
  std::erase_if(connecting, [](const std::weak_ptr<std::atomic<bool>>& w) { return w.expired(); });
  auto flag = std::make_shared<std::atomic<bool>>(false);
  connecting.push_back(flag);
  return flag;
}

void EnvState::clean_up() {
  if (cleaned_up) return;
  cleaned_up = true;
  // 1. Connections being established.
  for (auto& weak : connecting)
    if (auto flag = weak.lock()) flag->store(true);
  connecting.clear();
  // 2. Writes.
  if (writes) writes->cancel();
  // 3. Queries: cancelled calls end within milliseconds; the bound only guards against a
  // stuck transport.
  std::vector<std::shared_ptr<query::Query>> open;
  for (auto& weak : open_queries) {
    if (auto q = weak.lock()) {
      q->abandon();
      open.push_back(std::move(q));
    }
  }
  open_queries.clear();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (auto& q : open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    q->wait_finished(std::max(left, std::chrono::milliseconds(0)));
  }
  open.clear();
  // 4. The runtime.
  if (runtime_claimed) {
    runtime_claimed = false;
    std::lock_guard<std::mutex> lock(claims_mutex);
    if (--claims == 0) runtime::shutdown();
  }
}

EnvState* create_env_state(napi_env env) {
  if (auto* existing = env_state(env)) return existing;
  auto* state = new EnvState();
  state->env = env;
  if (napi_set_instance_data(env, state, delete_env_state, nullptr) != napi_ok) {
    delete state;
    return nullptr;
  }
  if (napi_add_env_cleanup_hook(env, run_clean_up, state) != napi_ok) return nullptr;
  return state;
}

bool env_stopping(napi_env env) {
  // A call into JavaScript is refused once the environment stops (Node-API then answers with
  // a pending exception, or "cannot run JS"): calling a native no-op tells without running
  // anything.
  napi_handle_scope scope;
  if (napi_open_handle_scope(env, &scope) != napi_ok) return true;
  napi_value fn = nullptr, global = nullptr, result = nullptr;
  napi_status status = napi_create_function(env, "", 0, no_op, nullptr, &fn);
  if (status == napi_ok) status = napi_get_global(env, &global);
  if (status == napi_ok) status = napi_call_function(env, global, fn, 0, nullptr, &result);
  napi_close_handle_scope(env, scope);
  return status != napi_ok;
}

}  // namespace zx::js
