#include "kelvoe/cfg/merge.h"

namespace kelvoe::cfg::details {

void MergeMapNode(YAML::Node& base, YAML::Node const& over) {
  // An absent or empty section configures nothing.
  if (!over.IsDefined() || over.IsNull()) {
    return;
  }
  if (!base.IsMap() || !over.IsMap()) {
    base = YAML::Clone(over);
    return;
  }
  for (auto const& kv : over) {
    if (!kv.first.IsScalar()) {
      base.force_insert(YAML::Clone(kv.first), YAML::Clone(kv.second));
      continue;
    }
    // Lookup by text: yaml-cpp compares node keys by identity.
    std::string const& key = kv.first.Scalar();
    YAML::Node child = base[key];
    if (child.IsMap() && kv.second.IsMap()) {
      MergeMapNode(child, kv.second);
    } else {
      base[key] = YAML::Clone(kv.second);
    }
  }
}

}  // namespace kelvoe::cfg::details
