// A structure header that reaches up into the loader: the layer check must
// refuse this tree.
#pragma once

#include "filter/load/load.h"
