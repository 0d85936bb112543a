// Native forms of the enumerations and option objects that JavaScript passes in. The
// conversion from JavaScript lives in src/napi/; everything else works on these plain types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zx {

// Variants are numbered from 0 in declaration order; the order is part of the interface.
enum class SerializerKind : uint8_t { Unsafe, Library, Raw };
enum class PointFieldType : uint8_t { Float, Integer, UInteger, String, Boolean };
enum class QueryType : uint8_t { Sql, ZephyxQl, FlightSql };
enum class TimeUnitV2 : uint8_t { Second, Millisecond, Microsecond, Nanosecond };
enum class TimeUnitV3 : uint8_t { Second, Millisecond, Microsecond, Nanosecond };

// An ordered list of (name, text) pairs read from a plain JavaScript object.
using StringMap = std::vector<std::pair<std::string, std::string>>;

struct Precision {
  enum class Kind : uint8_t { V2, V3 };
  Kind kind = Kind::V3;
  uint8_t unit = 3;  // variant number of TimeUnitV2 or TimeUnitV3, by kind
};

struct WriteOptions {
  std::optional<Precision> precision;
  std::optional<StringMap> headers;
  bool gzip = true;
  std::optional<bool> no_sync;
  std::optional<StringMap> default_tags;
  std::optional<uint32_t> gzip_threshold;  // bytes; 1,000 when absent
  std::optional<double> timeout_ms;        // the whole write; no limit when absent
};

inline constexpr uint32_t kDefaultGzipThreshold = 1000;

struct FlightOptions {
  std::optional<uint32_t> keep_alive_interval;  // seconds
  std::optional<uint32_t> keep_alive_timeout;   // seconds
  std::optional<uint32_t> connect_timeout;      // milliseconds, at least 1
  // TLS, for queries and writes alike (PEM text): CA certificates trusted besides the built-in
  // roots, and a client certificate with its private key.
  std::optional<std::string> tls_ca;
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  // gRPC sizes the receive windows by bandwidth-delay probing (client/channel.h).
  std::optional<bool> adaptive_window;
};

struct QueryPayload {
  std::string database;
  std::string query;
  std::optional<QueryType> type;
  std::optional<StringMap> params;
};

}  // namespace zx
