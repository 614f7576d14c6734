#pragma once
#include <concepts>
#include <exception>
#include <string>

namespace tavrin::testing {

// The message of the exception `fn` throws; "" when it returns.
template <std::invocable F>
std::string what_of(F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace tavrin::testing
