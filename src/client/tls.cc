#include "client/tls.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "client/root_certificates.h"

namespace zx {
namespace {

// The certificates of NODE_EXTRA_CA_CERTS, read once per process as Node reads them.
const std::string& extra_ca_certificates() {
  static const std::string* text = [] {
    auto* out = new std::string;  // never destroyed: no work in static destructors
    const char* file = std::getenv("NODE_EXTRA_CA_CERTS");
    if (!file || !*file) return out;
    if (std::FILE* f = std::fopen(file, "rb")) {
      char buf[16384];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out->size() < (64u << 20)) out->append(buf, n);
      std::fclose(f);
    }
    if (out->find("-----BEGIN CERTIFICATE-----") == std::string::npos) out->clear();
    return out;
  }();
  return *text;
}

bool has_block(const std::string& pem, const char* kind) {
  return pem.find(std::string("-----BEGIN ") + kind) != std::string::npos;
}

void append_pem(std::string& out, const std::string& pem) {
  if (pem.empty()) return;
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  out += pem;
}

}  // namespace

Result<TlsSettings> tls_settings(const std::optional<FlightOptions>& options) {
  TlsSettings tls;
  tls.roots = kRootCertificatesPem;
  append_pem(tls.roots, extra_ca_certificates());
  if (!options) return tls;
  if (options->tls_ca) {
    if (!has_block(*options->tls_ca, "CERTIFICATE-----"))
      return invalid_arg("Invalid `tlsCa`: it holds no PEM certificate (\"-----BEGIN CERTIFICATE-----\")");
    append_pem(tls.roots, *options->tls_ca);
  }
  if (options->tls_cert.has_value() != options->tls_key.has_value())
    return invalid_arg("`tlsCert` and `tlsKey` go together: give both or neither");
  if (options->tls_cert) {
    if (!has_block(*options->tls_cert, "CERTIFICATE-----"))
      return invalid_arg("Invalid `tlsCert`: it holds no PEM certificate (\"-----BEGIN CERTIFICATE-----\")");
    // "PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY", ...
    if (options->tls_key->find("PRIVATE KEY-----") == std::string::npos || !has_block(*options->tls_key, ""))
      return invalid_arg("Invalid `tlsKey`: it holds no PEM private key (\"-----BEGIN PRIVATE KEY-----\")");
    tls.cert = *options->tls_cert;
    tls.key = *options->tls_key;
  }
  return tls;
}

}  // namespace zx
