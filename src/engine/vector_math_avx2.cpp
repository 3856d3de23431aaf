// Element-wise exp and the objective's logistic terms four values at a time.
// This file alone is compiled for AVX2 and FMA; it holds no inline code that
// other files could share, so nothing built here runs on a processor without
// them unless the caller has checked for them.
#include <immintrin.h>
#include <sleef.h>

#include <cstddef>

// The C library's vector log1p (glibc's libmvec), declared by name because
// its header offers it only to compilers in fast-math mode.
extern "C" __m256d _ZGVdN4v_log1p(__m256d);

namespace lumo_vex {

// e = exp(-|a|) within one ulp, log1p(e) within two ulp of the C library's,
// then EvaluateLogistic's selections and division. A NaN predictor leaves
// both terms at 0, as there. Returns how many leading samples were done; the
// caller finishes the remainder of fewer than four.
std::size_t LogisticTermsAvx2(const double* a, std::size_t n, double* sigmoid,
                              double* softplus) {
  const __m256d zero = _mm256_setzero_pd();
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d sign_bit = _mm256_set1_pd(-0.0);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d x = _mm256_loadu_pd(a + i);
    const __m256d e = Sleef_expd4_u10avx2(_mm256_or_pd(x, sign_bit));
    const __m256d log1p_e = _ZGVdN4v_log1p(e);
    const __m256d non_negative = _mm256_cmp_pd(x, zero, _CMP_GE_OQ);
    const __m256d positive = _mm256_cmp_pd(x, zero, _CMP_GT_OQ);
    const __m256d number = _mm256_cmp_pd(x, x, _CMP_ORD_Q);
    const __m256d s = _mm256_div_pd(_mm256_blendv_pd(e, one, non_negative),
                                    _mm256_add_pd(one, e));
    const __m256d sp = _mm256_add_pd(_mm256_and_pd(x, positive), log1p_e);
    _mm256_storeu_pd(sigmoid + i, _mm256_and_pd(s, number));
    _mm256_storeu_pd(softplus + i, _mm256_and_pd(sp, number));
  }
  return i;
}

// values[i] = exp(values[i]) within one ulp of the C library's. Returns how
// many leading values were done; the caller finishes the remainder of fewer
// than four.
std::size_t ExpAvx2(double* values, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4)
    _mm256_storeu_pd(values + i,
                     Sleef_expd4_u10avx2(_mm256_loadu_pd(values + i)));
  return i;
}

}  // namespace lumo_vex
