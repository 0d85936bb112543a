// The trusted roots of Flight TLS: the Mozilla root store (Debian's ca-certificates bundle),
// embedded when the program is built. The operating system's store is never read at run time.
#pragma once

namespace zx {
// PEM text of every root certificate, NUL-terminated.
extern const char kRootCertificatesPem[];
}  // namespace zx
