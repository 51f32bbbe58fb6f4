/*
 * Runs the generator as a protoc plugin through protobuf's PluginMain.
 */
#include <google/protobuf/compiler/plugin.h>

#include "generator.h"

int main(int argc, char* argv[]) {
  kelvo::codegen::Generator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
