/*
 * Gives the component base class its one out-of-line definition, a defaulted destructor.
 */
#include "kelvoe/component/component.h"

namespace kelvoe::component {

ComponentBase::~ComponentBase() = default;

}  // namespace kelvoe::component
