/*
 * Changes the process environment through POSIX calls.
 */
#include <cstdlib>

#include "support/environment.h"

namespace tavrin::testing {

void set_environment(const char* name, const char* value) {
  // An empty string still leaves the variable set.
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

}  // namespace tavrin::testing
