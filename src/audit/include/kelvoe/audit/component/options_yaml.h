#pragma once

#include <yaml-cpp/yaml.h>

#include "kelvoe/audit/component/audit_component.h"
#include "kelvoe/cfg/yaml_form.h"

namespace kelvoe::cfg {

/// YAML form of the audit options: a map with "path", "filename",
/// "max_file_size_m", "max_file_num" and "exe" ({"name": ...}).
template <>
struct YamlForm<kelvoe::audit::component::AuditComponent::Options> {
  using Options = kelvoe::audit::component::AuditComponent::Options;
  static YAML::Node Write(Options const& options);
  /// Every key must be present with the right type; otherwise throws
  /// std::runtime_error naming the key and leaves `options` unchanged.
  static void Read(YAML::Node const& node, Options& options);
};

}  // namespace kelvoe::cfg
