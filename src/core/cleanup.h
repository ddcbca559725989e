// Runs a function when a scope ends, on every path out of it (returns, errors, exceptions).
//
//   core::Cleanup clear([&] { if (deadlineSet) clearReadDeadline(); });
#pragma once

#include <utility>

namespace core {

template <typename F>
class [[nodiscard]] Cleanup {
 public:
  explicit Cleanup(F f) : f_(std::move(f)) {}
  ~Cleanup() { f_(); }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

 private:
  F f_;
};

}  // namespace core
