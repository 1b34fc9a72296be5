// A variable of the test process's own environment, set (or removed) for one scope and then
// restored. The emulation suites use it to change what the emulated process sees; it is the
// one place here that touches the host's environment directly.
#pragma once
#include <cstdlib>
#include <optional>
#include <string>

#include "test_machine.h"

namespace ovx::testing {

class ScopedVariable {
 public:
  // A null value removes the variable for the scope.
  ScopedVariable(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    Set(value);
  }
  ~ScopedVariable() { Set(previous_ ? previous_->c_str() : nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void Set(const char* value) { SetProcessVariable(name_, value); }

  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace ovx::testing
