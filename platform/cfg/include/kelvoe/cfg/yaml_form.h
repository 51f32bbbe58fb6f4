#pragma once

#include <yaml-cpp/yaml.h>

#include <string>

namespace kelvoe::cfg {

/// YAML form of an options record, field by field under the field names.
/// Specialise for each options type T:
///   static YAML::Node Write(T const&);            // a fresh map with every key
///   static void Read(YAML::Node const&, T& out);  // all or nothing; throws
///                                                 // std::runtime_error naming
///                                                 // the key that failed
template <class T>
struct YamlForm;

namespace details {

/// Reflected form of an executor handle: only its name is configured.
struct ExecutorRfl {
  std::string name;
};

}  // namespace details
}  // namespace kelvoe::cfg
