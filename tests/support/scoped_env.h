#pragma once
#include <cstdlib>
#include <optional>
#include <string>

#include "support/environment.h"

namespace tavrin::testing {

// Sets or clears one environment variable for the length of a test and puts
// back what was there before.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::string name) : name_(std::move(name)) {
    if (const char* value = std::getenv(name_.c_str())) saved_ = value;
  }
  ScopedEnv(std::string name, const char* value) : ScopedEnv(std::move(name)) { set(value); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { set(saved_ ? saved_->c_str() : nullptr); }

  // nullptr clears the variable.
  void set(const char* value) const { set_environment(name_.c_str(), value); }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace tavrin::testing
