#pragma once

#include "kelvoe/cfg/merge.h"
#include "kelvoe/cfg/yaml_form.h"

#include <yaml-cpp/yaml.h>

#include <string>
#include <utility>
#include <vector>

namespace kelvoe::ctx {
class Executor;
}  // namespace kelvoe::ctx

namespace kelvoe::cfg {

/// Selectors for the parts of a module configuration session.
struct ModuleSelector {};
struct ChSelector {};
struct RpcSelector {};
struct ExecutorSelector {};
inline constexpr ModuleSelector Module{};
inline constexpr ChSelector Ch{};
inline constexpr RpcSelector Rpc{};
inline constexpr ExecutorSelector Exe{};

}  // namespace kelvoe::cfg

namespace kelvoe::ctx::cfg_details {

/// Executor declarations of a module configuration.
class ExecutorPart {
 public:
  explicit ExecutorPart(std::vector<std::string>& declared) : declared_(&declared) {}

  /// Declare the executor `name` for `exe`; the host creates it under that
  /// name before the module starts. Declaring a name twice keeps one entry.
  void Def(ctx::Executor& exe, std::string name);

 private:
  std::vector<std::string>* declared_;
};

class RpcPart {
 public:
  explicit RpcPart(std::vector<std::string>& declared) : declared_(&declared) {}
  ExecutorPart operator[](cfg::ExecutorSelector) const { return ExecutorPart(*declared_); }

 private:
  std::vector<std::string>* declared_;
};

class ChPart {
 public:
  explicit ChPart(std::vector<std::string>& declared) : declared_(&declared) {}
  RpcPart operator[](cfg::RpcSelector) const { return RpcPart(*declared_); }

 private:
  std::vector<std::string>* declared_;
};

/// The module's own part of the configuration tree.
class ModulePart {
 public:
  explicit ModulePart(YAML::Node node) : node_(std::move(node)) {}
  YAML::Node const& Node() const { return node_; }

 private:
  YAML::Node node_;
};

class Session {
 public:
  Session(YAML::Node& tree, std::vector<std::string>& declared) : tree_(&tree), declared_(&declared) {}
  ModulePart operator[](cfg::ModuleSelector) const { return ModulePart(*tree_); }
  ChPart operator[](cfg::ChSelector) const { return ChPart(*declared_); }

 private:
  YAML::Node* tree_;
  std::vector<std::string>* declared_;
};

}  // namespace kelvoe::ctx::cfg_details

namespace kelvoe::Cfg {

/// Merge `node` over the YAML form of `options` and read the result back into
/// `options`. Throws std::runtime_error when the result cannot be read;
/// `options` is then unchanged.
template <class T>
void GetModuleConfig(YAML::Node const& node, T& options) {
  YAML::Node effective = cfg::YamlForm<T>::Write(options);
  cfg::details::MergeMapNode(effective, node);
  cfg::YamlForm<T>::Read(effective, options);
}

}  // namespace kelvoe::Cfg

namespace kelvoe::ctx {

/// A module's configuration: its YAML tree and the executors it declares.
/// Not copyable: the session refers into it.
class ModuleCfg {
 public:
  ModuleCfg() : ModuleCfg(YAML::Node(YAML::NodeType::Map)) {}
  explicit ModuleCfg(YAML::Node tree) : tree_(std::move(tree)), session_(tree_, declared_) {}
  ModuleCfg(ModuleCfg const&) = delete;
  ModuleCfg& operator=(ModuleCfg const&) = delete;

  /// The mutable configuration tree.
  YAML::Node& Yaml() { return tree_; }

  cfg_details::Session& GetSession() { return session_; }

  /// Names declared through ExecutorPart::Def, first declaration first.
  std::vector<std::string> const& DeclaredExecutors() const { return declared_; }

  /// Read `options` from `node` (defaults where keys are absent), then write
  /// the effective options back into `node`. `node` is a handle into the
  /// tree, so a section that was missing appears once written.
  template <class T>
  void Config(YAML::Node node, T& options) {
    (void)session_[cfg::Module];
    Cfg::GetModuleConfig(node, options);
    node = cfg::YamlForm<T>::Write(options);
  }

  /// Config, then declare the options' executor (`options.exe`) by its name.
  template <class T>
  void ConfigAndDefineByDefault(YAML::Node node, T& options) {
    Config(node, options);
    session_[cfg::Ch][cfg::Rpc][cfg::Exe].Def(options.exe, std::string(options.exe.name));
  }

 private:
  YAML::Node tree_;
  std::vector<std::string> declared_;
  cfg_details::Session session_;
};

}  // namespace kelvoe::ctx
