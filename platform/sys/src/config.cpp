/*
 * Holds process-wide settings in one object behind one mutex; the getters return copies, so
 * callers never keep a reference to guarded state.
 */
#include "kelvoe/sys/config.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace kelvoe::sys {
namespace {

struct Settings {
  std::mutex mutex;
  std::string app_name;
  std::optional<std::string> data_root;
};

Settings& GetSettings() {
  static Settings settings;
  return settings;
}

std::string DefaultDataRoot() {
  std::error_code ec;
  // The error_code overload reports a missing temporary directory instead of throwing, and the
  // result is then /tmp/kelvoe.
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return (tmp / "kelvoe").string();
}

}  // namespace

std::string config::EMAppName() {
  auto& s = GetSettings();
  std::lock_guard lock(s.mutex);
  return s.app_name;
}

void config::SetEMAppName(std::string name) {
  auto& s = GetSettings();
  std::lock_guard lock(s.mutex);
  s.app_name = std::move(name);
}

std::string internal::GetDataRoot() {
  auto& s = GetSettings();
  std::lock_guard lock(s.mutex);
  // The default is computed at the first read and kept, unless SetDataRoot came first.
  if (!s.data_root) s.data_root = DefaultDataRoot();
  return *s.data_root;
}

void internal::SetDataRoot(std::string root) {
  auto& s = GetSettings();
  std::lock_guard lock(s.mutex);
  s.data_root = std::move(root);
}

}  // namespace kelvoe::sys
