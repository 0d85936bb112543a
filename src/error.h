// ModuleError: the one failure type inside the module. Every operation returns its value or a
// ModuleError; only the Node-API boundary turns one into a thrown Error or a rejected promise.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zx {

// Numbered like the Node-API statuses, so a failed Node-API call maps by number.
enum class ErrorStatus : int {
  Ok = 0,
  InvalidArg = 1,
  ObjectExpected = 2,
  StringExpected = 3,
  NameExpected = 4,
  FunctionExpected = 5,
  NumberExpected = 6,
  BooleanExpected = 7,
  ArrayExpected = 8,
  GenericFailure = 9,
  PendingException = 10,
  Cancelled = 11,
  EscapeCalledTwice = 12,
  HandleScopeMismatch = 13,
  CallbackScopeMismatch = 14,
  QueueFull = 15,
  Closing = 16,
  BigintExpected = 17,
  DateExpected = 18,
  ArrayBufferExpected = 19,
  DetachableArraybufferExpected = 20,
  WouldDeadlock = 21,
  NoExternalBuffersAllowed = 22,
  Unknown = 1024,
  // Not a Node-API status: a call on a client after its close().
  ClientClosed = 1025,
};

const char* status_name(ErrorStatus status);
ErrorStatus status_from_number(int number);

// A JavaScript value captured with a failure (for example an exception thrown by user code).
// Only the Node-API layer knows what is inside; it is released on the JavaScript thread.
struct CapturedValue {
  virtual ~CapturedValue() = default;
};

struct ModuleError {
  ErrorStatus status = ErrorStatus::GenericFailure;
  std::string reason;
  std::shared_ptr<CapturedValue> captured;
  std::shared_ptr<ModuleError> cause;
  // Extra facts a failure carries to JavaScript as properties of its Error (for example the
  // HTTP status and body of a rejected write). Numbers are kept as doubles.
  struct Extra {
    std::string name;
    bool is_number = false;
    double number = 0;
    std::string text;
  };
  std::shared_ptr<std::vector<Extra>> extras;

  ModuleError() = default;
  ModuleError(ErrorStatus s, std::string r) : status(s), reason(std::move(r)) {}

  ModuleError& with_cause(ModuleError c) {
    cause = std::make_shared<ModuleError>(std::move(c));
    return *this;
  }
  ModuleError& with_text(std::string name, std::string text);
  ModuleError& with_number(std::string name, double number);
};

inline ModuleError generic_failure(std::string reason) {
  return ModuleError(ErrorStatus::GenericFailure, std::move(reason));
}
inline ModuleError invalid_arg(std::string reason) { return ModuleError(ErrorStatus::InvalidArg, std::move(reason)); }

}  // namespace zx
