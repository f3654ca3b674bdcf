/* The compiler and C library lwIP is built with: glibc on Linux. */
#ifndef HALVARAN_LWIP_ARCH_CC_H
#define HALVARAN_LWIP_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>

#define LWIP_TIMEVAL_PRIVATE 0
#define LWIP_PLATFORM_DIAG(x) do { printf x; } while (0)
#define LWIP_PLATFORM_ASSERT(x) do { fprintf(stderr, "lwIP assertion failed: %s (%s:%d)\n", x, __FILE__, __LINE__); abort(); } while (0)

#endif
