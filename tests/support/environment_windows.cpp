#include <cstdlib>

#include "support/environment.h"

namespace tavrin::testing {

// The C runtime's copy is the one getenv reads; an empty value removes the
// variable.
void set_environment(const char* name, const char* value) { _putenv_s(name, value ? value : ""); }

}  // namespace tavrin::testing
