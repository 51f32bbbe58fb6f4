#pragma once

// Everything of the runtime's C interface.

#include "kelvo/c/context.h"
#include "kelvo/c/function.h"
#include "kelvo/c/records.h"
#include "kelvo/c/type_support.h"
#include "kelvo/c/types.h"
