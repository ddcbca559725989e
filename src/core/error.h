// Error values with cause chains: the one error idiom of every layer.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/printf_format.h"

namespace core {

// Kinds a caller may test for anywhere in a cause chain.
enum class ErrorKind {
  Other,
  EndOfInput,     // the peer closed the stream cleanly (no more octets)
  UnexpectedEnd,  // the stream ended inside a unit
  Timeout,        // a deadline passed
  Closed,         // use of a closed connection or client
  Refused,        // the peer refused (DR, ER, ABORT, rejection)
  Malformed,      // octets that do not decode
  Limit,          // a configured limit was exceeded
  LinkDown,       // the link to the peer is lost, or not (yet) open again
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other)
      : text_(std::move(text)), kind_(kind) {}
  // An error whose text is `text` and which keeps `cause` (the text normally ends with the
  // cause's text, as wrap produces).
  Error(std::string text, ErrorKind kind, Error cause)
      : text_(std::move(text)), kind_(kind), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& text() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }
  // True when this error or any cause has kind k.
  bool is(ErrorKind k) const;
  // The innermost error of the chain.
  const Error& root() const;

  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_ && a.kind_ == b.kind_; }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::Other;
  std::shared_ptr<const Error> cause_;
};

// A value or the error that kept it from being made. [[nodiscard]]: a dropped Result is a
// dropped error; a caller that means to ignore one says so with a (void) cast.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  // What the std::expected operations (and_then, transform, ...) hand back.
  Result(Base b) : Base(std::move(b)) {}
};
// Success or the error, for calls with nothing to return.
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}

// "prefix: <cause text>", keeping the cause (the "%w" of the texts).
Error wrap(std::string_view prefix, Error cause);
// printf-style prefix, then ": " and the cause's text.
Error wrapf(Error cause, const char* fmt, ...) CORE_PRINTF_FORMAT(2, 3);
// A new error from a printf-style text.
Error errorf(ErrorKind kind, const char* fmt, ...) CORE_PRINTF_FORMAT(2, 3);
Error errorf(const char* fmt, ...) CORE_PRINTF_FORMAT(1, 2);

}  // namespace core
