// Starting a query from the client's `query` member (see result_stream.cc).
#pragma once

#include <optional>

#include "client/channel.h"
#include "napi/napi.h"
#include "options.h"
#include "result.h"

namespace zx::js {

// Sends the query and returns its stream handle at once (the handle's wait() or begun() tells
// when the response has begun); lib/query-stream.js turns the handle into a ReadableStream.
Result<napi_value> start_query(napi_env env, const FlightClient& flight, SerializerKind kind,
                               const QueryPayload& payload, std::optional<double> timeout_ms);

}  // namespace zx::js
