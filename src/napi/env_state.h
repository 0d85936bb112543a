// The environment object: everything one JavaScript environment (the main thread, or one
// worker thread) owns of this module hangs off one instance-data object, made when the module
// registers there and destroyed with the environment:
//   - the constructors of the registered classes (for instances made natively);
//   - the completion channel that settles its promises (made with the first promise);
//   - the JavaScript helpers of the row writers (lib/rows.js), given once at load;
//   - the write group, whose requests are cancelled together at clean-up;
//   - its open queries, and the stop flags of its connections being established;
//   - its claim on the process-wide runtime (counted, so the last environment stops it).
//
// Clean-up, in this order, from the one hook registered with the state (EnvState::clean_up):
//   1. connections being established stop waiting (their threads end within a slice);
//   2. writes in flight or waiting are cancelled, their connections closed;
//   3. open queries are abandoned and their calls waited for (bounded), so no gRPC call
//      outlives the environment;
//   4. the environment's claim on the runtime is released: the last one shuts it down,
//      joining its threads.
// Then Node-API frees the instance data (EnvState's destructor releases the references).
#pragma once

#include <atomic>
#include <memory>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "napi/napi.h"
#include "result.h"

namespace zx {
class RequestGroup;
namespace query {
class Query;
}
}  // namespace zx

namespace zx::js {

class CompletionChannel;

struct EnvState {
  napi_env env = nullptr;
  std::unordered_map<std::type_index, napi_ref> constructors;
  std::shared_ptr<CompletionChannel> completions;  // made with the first promise
  napi_ref error_class = nullptr;                  // ZephyxDbError of lib/errors.js, once given
  napi_ref chunk_helpers = nullptr;                // lib/rows.js
  std::shared_ptr<RequestGroup> writes;            // made with the first client
  std::vector<std::weak_ptr<query::Query>> open_queries;
  size_t open_queries_swept = 16;                            // the list's length after its last sweep (16 at least)
  std::vector<std::weak_ptr<std::atomic<bool>>> connecting;  // stop flags of pending connects
  bool runtime_claimed = false;
  bool cleaned_up = false;

  ~EnvState();

  // The runtime, started if need be, with this environment counted as its user; and the
  // write group. Made with the first client.
  Status claim_runtime();
  // Remembers a query so that clean-up can end it.
  void track(const std::shared_ptr<query::Query>& query);
  // A stop flag that clean-up raises, for a connection being established.
  std::shared_ptr<std::atomic<bool>> connect_flag();
  // The clean-up steps, in the order above. Runs once.
  void clean_up();
};

// The state of this environment; created at registration.
EnvState* env_state(napi_env env);
EnvState* create_env_state(napi_env env);

// JavaScript thread: whether the environment is being torn down (a worker being terminated):
// JavaScript can no longer run, so a wait on this thread must stop.
bool env_stopping(napi_env env);

}  // namespace zx::js
