#pragma once

#include <exception>
#include <string>
#include <utility>

namespace kelvo::common::util {

// The runtime's exception: an already formatted message and nothing else.
class KelvoException : public std::exception {
 public:
  explicit KelvoException(std::string msg) noexcept : message(std::move(msg)) {}

  const char* what() const noexcept override { return message.c_str(); }

  std::string message;
};

}  // namespace kelvo::common::util
