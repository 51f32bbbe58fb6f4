#pragma once

#include <chrono>
#include <string>

namespace kelvoe::cfg::backend::plugin::nsm {

// What the node-state-manager plug-in configures for the state-management
// node of one software node.
struct Option {
  // Copied into every published node state.
  std::string node_name;
  // Executor that runs the node-state publisher loop.
  std::string publisher_executor_name;
  // Pause between two publications of the node state.
  std::chrono::nanoseconds publish_period{};
  // Executor that runs the module state switches.
  std::string switch_executor_name;
};

}  // namespace kelvoe::cfg::backend::plugin::nsm
