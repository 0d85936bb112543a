// The write request: endpoint and parameter choice, URL building, and the task that posts a
// body (the joined lines) through a client's HttpClient.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/http_client.h"
#include "options.h"
#include "result.h"

namespace zx {

// Endpoint path and database parameter name.
struct WriteEndpoint {
  const char* path;      // "/api/v3/write_lp" or "/api/v2/write"
  const char* db_param;  // "db" or "bucket"
};

// Without options the defaults apply (the v3 endpoint); with options, the v3 endpoint only
// when noSync is true, otherwise (false or absent) the v2 endpoint.
WriteEndpoint choose_endpoint(const std::optional<WriteOptions>& options);

// The "precision" parameter: "nanosecond" when absent (or when options are absent), the
// short forms "s", "ms", "us", "ns" for V2 units and the long forms for V3 units.
const char* precision_text(const std::optional<Precision>& precision);

// application/x-www-form-urlencoded: letters, digits and "*-._" kept, blank as "+", every
// other byte as %XX (upper-case hexadecimal).
void append_form_encoded(std::string& out, std::string_view text);

// The full write URL: host + path by plain concatenation, parsed as a URL, then the database
// parameter, "precision" and (when given) "org" appended to its query in that order. A URL
// that does not parse fails with GenericFailure "Error parsing URL", whose cause (also
// GenericFailure) is the parser's description.
//
// Whether host + path parses depends on nothing else, so a client may pass `parsed` to skip
// the parse for an endpoint that has parsed before (failures are not remembered: each failing
// write reports, and prints, its own).
struct ParsedEndpoints {
  std::atomic<bool> v3{false};
  std::atomic<bool> v2{false};
};
Result<std::string> build_write_url(const std::string& host, const std::string& database,
                                    const std::optional<WriteOptions>& options, const std::optional<std::string>& org,
                                    ParsedEndpoints* parsed = nullptr);

// The write task: builds the URL, then posts the body (the lines joined with "\n", read
// straight from the JavaScript array: see src/napi/write_body.h). `done` is called exactly
// once with the outcome (see HttpClient::post), on the HTTP I/O thread or on the calling
// thread when the request fails before it is sent.
//
// On the I/O thread, before it is sent, the body gets the options' default tags (see
// add_default_tags) and, with gzip on (the default), is compressed when it has at least
// gzipThreshold bytes (1,000 when not given). The options' timeout bounds the whole request;
// cancelling `abort` ends it. A database name or org longer than kMaxArgumentBytes fails
// with InvalidArg before anything is sent.
void run_write_body(HttpClient& client, const std::string& host, HttpBody body, const std::string& database,
                    const std::optional<WriteOptions>& options, const std::optional<std::string>& org,
                    std::function<void(Status)> done, ParsedEndpoints* parsed = nullptr,
                    std::shared_ptr<RequestGroup> abort = nullptr);

}  // namespace zx
