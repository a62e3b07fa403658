// The one error model of the agent: operations return Result<T>; an Error carries the exact,
// already wrapped message text, an optional cause, and data a caller may test (never a parsed
// string). FatalError is the process-ending exception the entry reports with exit status 2.
#pragma once

#include <expected>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}

  // The full text, as it is logged with %v.
  const std::string& message() const { return message_; }
  // Numeric data for callers that must tell errors apart (errno, HTTP status, ...); 0 when none.
  int code() const { return code_; }
  // A short machine-readable kind ("timeout", "not_found", ...); empty when none.
  const std::string& kind() const { return kind_; }
  // The error this one wraps (%w), or nullptr.
  const Error* cause() const { return cause_.get(); }

  Error& WithKind(std::string kind) {
    kind_ = std::move(kind);
    return *this;
  }
  Error& WithCode(int code) {
    code_ = code;
    return *this;
  }
  Error& WithCause(const Error& cause) {
    cause_ = std::make_shared<const Error>(cause);
    return *this;
  }
  // True when this error or any error it wraps has the kind.
  bool Is(std::string_view kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->kind_ == kind) return true;
    }
    return false;
  }

 private:
  std::string message_;
  int code_ = 0;
  std::string kind_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

// Errorf("failed to read %s: ...") in fmt syntax: Errorf("failed to read {}: {}", path, err.message()).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wraps an inner error as "<text>: <inner>" and keeps it as the cause (Go's %w).
inline Error Wrap(std::string_view text, const Error& inner) {
  Error e(fmt::format("{}: {}", text, inner.message()), inner.code());
  e.WithCause(inner);
  return e;
}

// Message of an optional error the way %v prints it: "<nil>" when absent.
inline std::string ErrText(const Error* e) { return e == nullptr ? std::string("<nil>") : e->message(); }

// The process-ending error. Thrown only where a fatal error is called for; the entry, the
// scheduler and the circuit breaker catch it where they must.
class FatalError : public std::runtime_error {
 public:
  explicit FatalError(Error error) : std::runtime_error(error.message()), error_(std::move(error)) {}
  explicit FatalError(std::string message) : FatalError(Error(std::move(message))) {}
  const Error& error() const { return error_; }

 private:
  Error error_;
};

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
