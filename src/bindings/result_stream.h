// Starting a query from the client's `query` member (see result_stream.cc).
#pragma once

#include <optional>

#include "client/channel.h"
#include "napi/napi.h"
#include "options.h"
#include "result.h"

namespace zx::js {

// Sends the query and waits in place until its response begins; returns the stream handle
// that lib/query-stream.js turns into a ReadableStream. `helpers`: lib/rows.js.
Result<napi_value> start_query(napi_env env, const FlightClient& flight, SerializerKind kind,
                               const QueryPayload& payload, std::optional<double> timeout_ms, napi_value helpers);

}  // namespace zx::js
