/*
 * Checks how the audit component's YAML options are filled in, written back and rejected. The
 * fixture points the data root at a temporary directory, and its Configure helper loads a YAML
 * string, runs OnConfigure on it and returns the audit section as the component left it. Most
 * tests read that written-back section to learn which options the component holds. One test goes
 * on to OnInitialize to see which file gets created, and the last one calls the YAML conversion
 * directly, without a component.
 */
#include <stdlib.h>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "audit_test_support.h"
#include "stderr_capture.h"
#include "kelvoe/audit/component/audit_component.h"
#include "kelvoe/audit/component/options_yaml.h"
#include "kelvoe/cfg/module_cfg.h"
#include "kelvoe/sys/config.h"

namespace {

using kelvoe::audit::component::AuditComponent;
using kelvoe::audit::testing::StderrCapture;
using kelvoe::audit::testing::TempDir;
using kelvoe::ctx::ModuleCfg;

// Sets (or unsets) EM_APP_NAME for one test and puts the old value back.
class AppNameScope {
 public:
  // The old value is copied into a string before the environment is changed, because the pointer
  // from getenv may no longer be valid after setenv or unsetenv.
  explicit AppNameScope(std::optional<std::string> value) {
    if (const char* old = getenv("EM_APP_NAME")) old_ = old;
    if (value) {
      setenv("EM_APP_NAME", value->c_str(), 1);
    } else {
      unsetenv("EM_APP_NAME");
    }
  }
  ~AppNameScope() {
    if (old_) {
      setenv("EM_APP_NAME", old_->c_str(), 1);
    } else {
      unsetenv("EM_APP_NAME");
    }
  }

 private:
  // Empty means the variable was not set at all, which differs from being set to an empty string;
  // the destructor unsets it in the first case and restores the empty string in the second.
  std::optional<std::string> old_;
};

class AuditConfigTest : public ::testing::Test {
 protected:
  // The default log path is built from the data root, so this has to run before a test configures
  // a component without a path.
  void SetUp() override { kelvoe::sys::internal::SetDataRoot(dir_.Str()); }

  // The section as OnConfigure leaves it in a tree loaded from `yaml`.
  YAML::Node Configure(AuditComponent& component, std::string const& yaml) {
    StderrCapture quiet;  // keeps the lifecycle notices out of the test output
    cfg_.emplace(YAML::Load(yaml));
    component.OnConfigure(*cfg_);
    return cfg_->Yaml()["component"]["audit"];
  }

  TempDir dir_;
  // Holds the tree of the latest Configure call; each call replaces it, so checks made through
  // cfg_ see only the last YAML text loaded.
  std::optional<ModuleCfg> cfg_;
};

TEST_F(AuditConfigTest, NoSectionKeepsEveryDefaultAndWritesTheSectionBack) {
  AppNameScope app("robot_app");
  AuditComponent component;
  YAML::Node section = Configure(component, "{}");

  ASSERT_TRUE(section.IsMap());
  EXPECT_EQ(section.size(), 5u);
  EXPECT_EQ(section["path"].as<std::string>(), dir_.Str() + "/robot_app");
  EXPECT_EQ(section["filename"].as<std::string>(), "audit.log");
  EXPECT_EQ(section["max_file_size_m"].as<std::uint32_t>(), 20u);
  EXPECT_EQ(section["max_file_num"].as<std::uint32_t>(), 50u);
  ASSERT_TRUE(section["exe"].IsMap());
  EXPECT_EQ(section["exe"].size(), 1u);
  EXPECT_EQ(section["exe"]["name"].as<std::string>(), "~/audit");
  // The executor name from the section is also declared to the module configuration, not just
  // written back.
  EXPECT_EQ(cfg_->DeclaredExecutors(), std::vector<std::string>{"~/audit"});

  // The rest of the tree is left alone.
  Configure(component, "other: 1\ncomponent: {other: 2}");
  // These checks look at the second tree, which already had a component map with a sibling key
  // beside the place where the audit section is added.
  EXPECT_EQ(cfg_->Yaml()["other"].as<int>(), 1);
  EXPECT_EQ(cfg_->Yaml()["component"]["other"].as<int>(), 2);
  EXPECT_TRUE(cfg_->Yaml()["component"]["audit"].IsMap());
}

TEST_F(AuditConfigTest, SectionWithOnlyMaxFileNumChangesOnlyThatValue) {
  AppNameScope app("robot_app");
  AuditComponent component;
  YAML::Node section = Configure(component, "component:\n  audit:\n    max_file_num: 3\n");
  EXPECT_EQ(section["max_file_num"].as<std::uint32_t>(), 3u);
  EXPECT_EQ(section["max_file_size_m"].as<std::uint32_t>(), 20u);
  EXPECT_EQ(section["filename"].as<std::string>(), "audit.log");
  EXPECT_EQ(section["path"].as<std::string>(), dir_.Str() + "/robot_app");
  EXPECT_EQ(section["exe"]["name"].as<std::string>(), "~/audit");
}

TEST_F(AuditConfigTest, EveryKeyCanBeSet) {
  AuditComponent component;
  YAML::Node section = Configure(component, R"(
component:
  audit:
    path: /var/x
    filename: a.txt
    max_file_size_m: 4096
    max_file_num: 0
    exe: {name: io}
)");
  EXPECT_EQ(section["path"].as<std::string>(), "/var/x");
  EXPECT_EQ(section["filename"].as<std::string>(), "a.txt");
  EXPECT_EQ(section["max_file_size_m"].as<std::uint32_t>(), 4096u);
  // Zero is accepted and kept as given, not replaced by the default of 50.
  EXPECT_EQ(section["max_file_num"].as<std::uint32_t>(), 0u);
  EXPECT_EQ(section["exe"]["name"].as<std::string>(), "io");
  EXPECT_EQ(cfg_->DeclaredExecutors(), std::vector<std::string>{"io"});
}

TEST_F(AuditConfigTest, UnsetAppNameGivesUnknownUnderTheDataRoot) {
  AppNameScope app(std::nullopt);
  AuditComponent component;
  YAML::Node section = Configure(component, "{}");
  EXPECT_EQ(section["path"].as<std::string>(), dir_.Str() + "/unknown");
}

TEST_F(AuditConfigTest, AbsoluteFilenameReplacesThePath) {
  AuditComponent component;
  std::string const absolute = (dir_.Path() / "elsewhere.log").string();
  Configure(component, "component: {audit: {path: " + (dir_.Path() / "dir").string() + ", filename: " + absolute +
                           "}}");
  {
    StderrCapture quiet;
    component.OnInitialize();
  }
  // The configured directory is still created although the absolute filename puts the log outside
  // it; the check below that it is empty shows no file went there.
  EXPECT_TRUE(std::filesystem::is_directory(dir_.Path() / "dir"));
  EXPECT_TRUE(std::filesystem::exists(absolute));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Path() / "dir"));
}

TEST_F(AuditConfigTest, MalformedSectionThrowsNamingTheKeyAndLeavesTheOptionsUnchanged) {
  struct Case {
    const char* section;
    const char* key;  // expected in the message; empty for the section itself
  };
  // The numeric cases cover text, a negative, a fraction, null (~) and 4294967296, which is 2^32
  // and so one more than a 32-bit unsigned value can hold.
  Case const cases[] = {
      {"5", ""},
      {"[1, 2]", ""},
      {"{max_file_num: abc}", "max_file_num"},
      {"{max_file_num: -1}", "max_file_num"},
      {"{max_file_num: 1.5}", "max_file_num"},
      {"{max_file_size_m: 4294967296}", "max_file_size_m"},
      {"{max_file_size_m: ~}", "max_file_size_m"},
      {"{path: [a, b]}", "path"},
      {"{filename: {a: 1}}", "filename"},
      {"{exe: io}", "exe"},
      {"{exe: {name: [a]}}", "exe.name"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.section);
    AuditComponent component;
    // Both values differ from the defaults (50 and audit.log), so the checks after the failure can
    // tell kept options from options reset to their defaults.
    Configure(component, "component: {audit: {max_file_num: 7, filename: kept.log}}");
    try {
      Configure(component, std::string("component: {audit: ") + c.section + "}");
      // Unlike FAIL, this does not return from the test, so the remaining checks and cases still
      // run.
      ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
      // The key must appear in double quotes, with a nested one written as a dotted path such as
      // "exe.name"; cases with an empty key only need the exception.
      if (*c.key != '\0') {
        EXPECT_NE(std::string(e.what()).find(std::string("\"") + c.key + "\""), std::string::npos) << e.what();
      }
    }
    // An empty tree overrides nothing, so the section written back shows what the component still
    // holds after the rejected one.
    YAML::Node section = Configure(component, "{}");
    EXPECT_EQ(section["max_file_num"].as<std::uint32_t>(), 7u);
    EXPECT_EQ(section["filename"].as<std::string>(), "kept.log");
    EXPECT_EQ(section["max_file_size_m"].as<std::uint32_t>(), 20u);
    EXPECT_EQ(section["exe"]["name"].as<std::string>(), "~/audit");
  }
}

TEST(AuditOptionsYamlTest, ReadRequiresEveryKey) {
  using Form = kelvoe::cfg::YamlForm<AuditComponent::Options>;
  AuditComponent::Options options;
  options.path = "/p";
  YAML::Node node = Form::Write(options);
  // Starting from a complete written node leaves the missing filename as the only reason for Read
  // to throw; OnConfigure, by contrast, accepts a section with keys left out.
  node.remove("filename");
  try {
    Form::Read(node, options);
    FAIL() << "no exception";
  } catch (std::runtime_error const& e) {
    EXPECT_NE(std::string(e.what()).find("\"filename\""), std::string::npos) << e.what();
  }
  EXPECT_EQ(options.filename, "audit.log");
}

}  // namespace
