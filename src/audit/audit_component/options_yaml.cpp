#include "kelvoe/audit/component/options_yaml.h"

#include <utility>

namespace kelvoe::cfg {

YAML::Node YamlForm<kelvoe::audit::component::AuditComponent::Options>::Write(Options const& options) {
  YAML::Node node(YAML::NodeType::Map);
  node["path"] = options.path;
  node["filename"] = options.filename;
  node["max_file_size_m"] = options.max_file_size_m;
  node["max_file_num"] = options.max_file_num;
  node["exe"] = details::WriteExecutor(details::ExecutorRfl{options.exe.name});
  return node;
}

void YamlForm<kelvoe::audit::component::AuditComponent::Options>::Read(YAML::Node const& node, Options& options) {
  details::ExpectMap(node);
  // Read everything before touching `options`, so a failure changes nothing.
  std::string path;
  std::string filename;
  std::uint32_t max_file_size_m = 0;
  std::uint32_t max_file_num = 0;
  details::ExecutorRfl exe;
  details::ReadField(node, "path", path);
  details::ReadField(node, "filename", filename);
  details::ReadField(node, "max_file_size_m", max_file_size_m);
  details::ReadField(node, "max_file_num", max_file_num);
  details::ReadField(node, "exe", exe);

  options.path = std::move(path);
  options.filename = std::move(filename);
  options.max_file_size_m = max_file_size_m;
  options.max_file_num = max_file_num;
  options.exe = ctx::Executor(std::move(exe.name));
}

}  // namespace kelvoe::cfg
