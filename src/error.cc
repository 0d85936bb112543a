#include "error.h"

namespace zx {

const char* status_name(ErrorStatus status) {
  switch (status) {
    case ErrorStatus::Ok: return "Ok";
    case ErrorStatus::InvalidArg: return "InvalidArg";
    case ErrorStatus::ObjectExpected: return "ObjectExpected";
    case ErrorStatus::StringExpected: return "StringExpected";
    case ErrorStatus::NameExpected: return "NameExpected";
    case ErrorStatus::FunctionExpected: return "FunctionExpected";
    case ErrorStatus::NumberExpected: return "NumberExpected";
    case ErrorStatus::BooleanExpected: return "BooleanExpected";
    case ErrorStatus::ArrayExpected: return "ArrayExpected";
    case ErrorStatus::GenericFailure: return "GenericFailure";
    case ErrorStatus::PendingException: return "PendingException";
    case ErrorStatus::Cancelled: return "Cancelled";
    case ErrorStatus::EscapeCalledTwice: return "EscapeCalledTwice";
    case ErrorStatus::HandleScopeMismatch: return "HandleScopeMismatch";
    case ErrorStatus::CallbackScopeMismatch: return "CallbackScopeMismatch";
    case ErrorStatus::QueueFull: return "QueueFull";
    case ErrorStatus::Closing: return "Closing";
    case ErrorStatus::BigintExpected: return "BigintExpected";
    case ErrorStatus::DateExpected: return "DateExpected";
    case ErrorStatus::ArrayBufferExpected: return "ArrayBufferExpected";
    case ErrorStatus::DetachableArraybufferExpected: return "DetachableArraybufferExpected";
    case ErrorStatus::WouldDeadlock: return "WouldDeadlock";
    case ErrorStatus::NoExternalBuffersAllowed: return "NoExternalBuffersAllowed";
    case ErrorStatus::Unknown: return "Unknown";
    case ErrorStatus::ClientClosed: return "ClientClosed";
  }
  return "Unknown";
}

ErrorStatus status_from_number(int number) {
  if (number >= 0 && number <= 22) return static_cast<ErrorStatus>(number);
  return ErrorStatus::Unknown;
}

ModuleError& ModuleError::with_text(std::string name, std::string text) {
  if (!extras) extras = std::make_shared<std::vector<Extra>>();
  extras->push_back(Extra{std::move(name), false, 0, std::move(text)});
  return *this;
}

ModuleError& ModuleError::with_number(std::string name, double number) {
  if (!extras) extras = std::make_shared<std::vector<Extra>>();
  extras->push_back(Extra{std::move(name), true, number, {}});
  return *this;
}

}  // namespace zx
