#include "kelvoe/cfg/module_cfg.h"

#include <algorithm>

namespace kelvoe::ctx::cfg_details {

void ExecutorPart::Def(ctx::Executor& /*exe*/, std::string name) {
  if (std::find(declared_->begin(), declared_->end(), name) == declared_->end()) {
    declared_->push_back(std::move(name));
  }
}

}  // namespace kelvoe::ctx::cfg_details
