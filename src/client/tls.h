// What a client's TLS connections trust and present, for queries (gRPC) and writes (curl) alike.
#pragma once

#include <optional>
#include <string>

#include "options.h"
#include "result.h"

namespace zx {

struct TlsSettings {
  // PEM: the built-in roots (the Mozilla root store embedded at build time), then the
  // certificates of the file NODE_EXTRA_CA_CERTS names, then the options' tlsCa.
  std::string roots;
  // PEM: a client certificate (chain) and its private key; both empty when none is given.
  std::string cert;
  std::string key;
};

// The settings of a client. Like Node, NODE_EXTRA_CA_CERTS is read once, the first time it is
// needed, and a file that cannot be read adds nothing. Fails with InvalidArg when tlsCa,
// tlsCert or tlsKey holds no PEM block of its kind, or when only one of tlsCert and tlsKey is
// given.
Result<TlsSettings> tls_settings(const std::optional<FlightOptions>& options);

}  // namespace zx
