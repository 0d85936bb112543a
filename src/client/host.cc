#include "client/host.h"

#include <cstdio>
#include <string>

namespace zx {

namespace {

bool is_control(std::string_view text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7f) return true;
  // C1 controls, U+0080 to U+009F, are 0xC2 0x80 to 0xC2 0x9F in UTF-8.
  return c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80;
}

// The host as a message can show it: control bytes as \xNN, at most 200 bytes.
std::string shown(std::string_view host) {
  constexpr size_t kMaxShown = 200;
  std::string out;
  for (size_t i = 0; i < host.size() && out.size() < kMaxShown; ++i) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    if (c < 0x20 || c == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (out.size() >= kMaxShown) out += "...";
  return out;
}

// The scheme of a text that starts "scheme://", lower-cased; empty when it does not.
std::string scheme_of(std::string_view host) {
  size_t i = 0;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (host.empty() || !alpha(host[0])) return {};
  while (i < host.size() &&
         (alpha(host[i]) || (host[i] >= '0' && host[i] <= '9') || host[i] == '+' || host[i] == '-' || host[i] == '.'))
    ++i;
  if (host.substr(i, 3) != "://") return {};
  std::string scheme(host.substr(0, i));
  for (char& c : scheme) c = static_cast<char>(c | 0x20);
  return scheme;
}

}  // namespace

Status validate_host(std::string_view host) {
  std::string scheme = scheme_of(host);
  if (!scheme.empty() && scheme != "http" && scheme != "https") {
    return invalid_arg("Invalid host `" + shown(host) + "`: the scheme `" + shown(scheme) +
                       "` is not supported; use an http:// or https:// address");
  }
  for (size_t i = 0; i < host.size(); ++i) {
    const char* why = nullptr;
    if (is_control(host, i)) {
      why = "it contains a control character";
    } else if (host[i] == '?') {
      why = "it contains a query (`?`); write paths are appended to the host as it stands";
    } else if (host[i] == '#') {
      why = "it contains a fragment (`#`); write paths are appended to the host as it stands";
    }
    if (why) return invalid_arg("Invalid host `" + shown(host) + "`: " + why);
  }
  return {};
}

}  // namespace zx
