#pragma once
// Fixed-width types from the compiler's own freestanding headers, in both builds.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

using ssize_t = intptr_t;

// Firmware calls use the Microsoft x64 convention in both builds, so the host's
// fake firmware implements the very same function types.
#define EFIAPI __attribute__((ms_abi))

#define TARN_UNUSED __attribute__((unused))
#define TARN_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#define TARN_NORETURN __attribute__((noreturn))

#define TARN_ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
