#pragma once

#include <string>
#include <string_view>

namespace kelvoe::utils {

/// Value of the environment variable `name`, or `default_value` when it is
/// not set. An empty but set variable yields the empty string.
/// Thread-safety: as getenv; do not race with setenv/unsetenv.
std::string Env(std::string_view name, std::string default_value);

}  // namespace kelvoe::utils
