#pragma once
// ZrHashException: a hash that could not be computed (the digest library
// refused a step, or the contents could not be read). It stands outside the
// ZrException family, as a standard runtime error carrying one message;
// callers treat it as a missing hash.
//
// Thread safety: a plain value; any thread.

#include <stdexcept>
#include <string>

class ZrHashException : public std::runtime_error {
 public:
  explicit ZrHashException(const std::string& message) : std::runtime_error(message) {}
};
