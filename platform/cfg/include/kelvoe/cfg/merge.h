#pragma once

#include <yaml-cpp/yaml.h>

namespace kelvoe::cfg::details {

/// Merge `over` into `base`: map entries of `over` replace or, where both
/// sides are maps, merge into those of `base`. An absent or null `over`
/// changes nothing; any other non-map on either side replaces `base` with a
/// copy of `over`. `over` is never modified or shared.
void MergeMapNode(YAML::Node& base, YAML::Node const& over);

}  // namespace kelvoe::cfg::details
