// Internal to the engine: element-wise functions four values at a time,
// built on x86-64 with SLEEF and libmvec and called on AVX2 processors only.
#pragma once

#include <cstddef>

namespace lumo_vex {

#ifdef LUMOVEX_AVX2_KERNEL
inline bool HasAvx2() {
  static const bool has_avx2 =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has_avx2;
}

// The vector part of EvaluateLogisticTerms.
std::size_t LogisticTermsAvx2(const double* a, std::size_t n, double* sigmoid,
                              double* softplus);

// The vector part of ExpInPlace.
std::size_t ExpAvx2(double* values, std::size_t n);
#endif

}  // namespace lumo_vex
