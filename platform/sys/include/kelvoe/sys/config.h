#pragma once

#include <string>

namespace kelvoe::sys::config {

// The application name the host runs under; empty when none was set.
// Thread-safe.
std::string EMAppName();
void SetEMAppName(std::string name);

}  // namespace kelvoe::sys::config

namespace kelvoe::sys::internal {

// Directory under which components keep their data. Defaults to "kelvoe"
// under the system's temporary directory. Thread-safe.
std::string GetDataRoot();
void SetDataRoot(std::string root);

}  // namespace kelvoe::sys::internal
