// The host text of a client: the base of every write URL (the path is appended to it as it
// stands) and the address of the Flight channel.
#pragma once

#include <string_view>

#include "result.h"

namespace zx {

// Fails (InvalidArg) on a host that would send requests somewhere the caller did not write:
// control characters (C0, DEL, C1; a NUL would cut the text short in C APIs), a query (`?`)
// or a fragment (`#`), after which an appended path would no longer be the path; a scheme other
// than http and https ("ftp://", "gopher://", ...). Everything else is used as given (a text
// without a scheme fails later, when the channel cannot connect to it).
Status validate_host(std::string_view host);

}  // namespace zx
