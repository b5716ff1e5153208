#pragma once
// What the processor offers beyond the build's baseline, asked once per
// process.  Code for wider vectors is compiled for them function by function
// (`OMBIX_WIDE` below) and runs only where `wide_vectors` says it may.
// OMBIX_DISABLE_WIDE_VECTORS set in the environment when the modules load
// keeps the process to the baseline code (the tests run both).
#include <cstdlib>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define OMBIX_HAVE_WIDE 1
#define OMBIX_WIDE __attribute__((target("avx2")))
#else
#define OMBIX_HAVE_WIDE 0
#define OMBIX_WIDE
#endif

namespace ombix::core {

#if OMBIX_HAVE_WIDE
// 32-byte vectors (AVX2).
inline const bool wide_vectors =
    (__builtin_cpu_init(), __builtin_cpu_supports("avx2")) && !std::getenv("OMBIX_DISABLE_WIDE_VECTORS");
#else
inline constexpr bool wide_vectors = false;
#endif

}  // namespace ombix::core
