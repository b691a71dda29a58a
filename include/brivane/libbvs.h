/* libbvs.h - second-factor checks. */
#ifndef BRIVANE_LIBBVS_H
#define BRIVANE_LIBBVS_H

#include "libbvl.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif
#endif
