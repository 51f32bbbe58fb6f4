#include "kelvoe/utils/env.h"

#include <cstdlib>

namespace kelvoe::utils {

std::string Env(std::string_view name, std::string default_value) {
  // getenv needs a terminated name; the view may not be one.
  std::string key(name);
  if (const char* value = std::getenv(key.c_str())) {
    return value;
  }
  return default_value;
}

}  // namespace kelvoe::utils
