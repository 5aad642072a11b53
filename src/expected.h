// Result values: a value or a one-line error text, handed back to the one place
// that prints it.
//
// A tiny stand-in for std::expected: the clang 14 front end (used by clang-tidy
// and the fuzzers) cannot parse libstdc++ 12's <expected>.
#pragma once

#include <cassert>
#include <string>
#include <utility>

struct Unexpected {
  std::string text;
};

inline Unexpected fail(std::string text) { return Unexpected{std::move(text)}; }

template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : value_(std::move(value)) {}
  Expected(Unexpected&& e) : error_(std::move(e.text)), failed_(true) {}

  explicit operator bool() const { return !failed_; }
  // Reading the value of a failure is a bug in the caller: caught in debug
  // and sanitizer builds.
  T& operator*() { return (assert(!failed_), value_); }
  const T& operator*() const { return (assert(!failed_), value_); }
  T* operator->() { return (assert(!failed_), &value_); }
  const T* operator->() const { return (assert(!failed_), &value_); }
  const std::string& error() const { return error_; }

 private:
  T value_{};
  std::string error_;
  bool failed_ = false;
};

// Success, or a failure with its text.
template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(Unexpected&& e) : error_(std::move(e.text)), failed_(true) {}

  explicit operator bool() const { return !failed_; }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
  bool failed_ = false;
};

using Status = Expected<void>;
