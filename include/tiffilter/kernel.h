/* The imaging kernel, all of it: the services the filter calls, the host API
 * that loads the filter and drives it, and the test controls. Hosts include
 * this header; each part can also be included on its own. Usable from C. */
#ifndef TIFFILTER_KERNEL_H
#define TIFFILTER_KERNEL_H

#include "tiffilter/codes.h"
#include "tiffilter/kernel_host.h"
#include "tiffilter/kernel_services.h"
#include "tiffilter/kernel_test.h"

#endif
