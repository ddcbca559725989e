/*
 * Builds errors from formatted text and searches chains of causes. Wrapping puts a prefix before
 * the cause's text and keeps the cause itself, so its kind stays testable through is even though
 * the new outer error is of kind Other.
 */
#include "core/error.h"

#include <cstdarg>

#include "core/strf.h"

namespace core {

bool Error::is(ErrorKind k) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == k) return true;
  }
  return false;
}

// Without a cause this is the object itself; the reference lasts no longer than the chain.
const Error& Error::root() const {
  const Error* e = this;
  while (e->cause() != nullptr) e = e->cause();
  return *e;
}

Error wrap(std::string_view prefix, Error cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.text().size());
  text.append(prefix).append(": ").append(cause.text());
  // text is complete before cause is moved from.
  return Error(std::move(text), ErrorKind::Other, std::move(cause));
}

Error wrapf(Error cause, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string prefix = vstrf(fmt, ap);
  va_end(ap);
  return wrap(prefix, std::move(cause));
}

Error errorf(ErrorKind kind, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vstrf(fmt, ap);
  va_end(ap);
  return Error(std::move(text), kind);
}

Error errorf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vstrf(fmt, ap);
  va_end(ap);
  return Error(std::move(text));
}

}  // namespace core
