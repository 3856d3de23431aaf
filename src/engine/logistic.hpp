// Internal to the engine: the logistic quantities of one linear predictor,
// computed together, and the Laplace fit with the by-products the full
// recomputation reuses.
#pragma once

#include <cmath>
#include <cstddef>

#include "lumo_vex/lumo_vex.hpp"
#include "vector_math.hpp"

namespace lumo_vex {

// Sigmoid and softplus share e = exp(-|a|): the sigmoid is 1 / (1 + e) for
// a >= 0 and e / (1 + e) below, the softplus max(a, 0) + log1p(e). These are
// the very operations of the separate two-branch helpers (0 + log1p(e) is
// log1p(e) exactly), so the results are the same to the bit, for one exp
// instead of two. The sign of a is data and would mispredict as a branch, so
// the branches become selections. A NaN predictor leaves both at 0, as in the
// helpers.
struct LogisticTerms {
  double sigmoid = 0.0;
  double softplus = 0.0;
  double log1p_e = 0.0;  // log1p(exp(-|a|)), which the weight reuses
};

inline LogisticTerms EvaluateLogistic(double a) {
  LogisticTerms terms;
  const double e = std::exp(-std::abs(a));
  terms.log1p_e = std::log1p(e);
  terms.sigmoid = (a >= 0.0 ? 1.0 : e) / (1.0 + e);
  terms.softplus = (a > 0.0 ? a : 0.0) + terms.log1p_e;
  if (std::isnan(a)) {
    terms.sigmoid = 0.0;
    terms.softplus = 0.0;
  }
  return terms;
}

// EvaluateLogistic over a whole predictor. On x86-64 processors with AVX2
// the exp and log1p are vector ones within two ulp of the C library's, so
// the terms may differ from EvaluateLogistic's in their last bits.
void EvaluateLogisticTerms(const arma::vec& a, arma::vec& sigmoid,
                           arma::vec& softplus);

// y (1 - y) in the form of LogisticWeights, from the shared log1p term.
inline double LogisticWeightFrom(double a, const LogisticTerms& terms) {
  return std::exp(-std::abs(a) - 2.0 * terms.log1p_e);
}

// The Laplace mode with what was computed at it on the way: the linear
// predictor and its logistic weights, sigmoid and softplus.
struct LaplaceFit {
  LaplaceModeResult mode;
  arma::vec linear_predictor;  // N, phi * mu
  arma::vec weights;           // N, LogisticWeights(linear_predictor)
  arma::vec sigmoid;           // N, Sigmoid(linear_predictor)
  arma::vec softplus;          // N, Softplus(linear_predictor)
};

LaplaceFit FitLaplaceMode(const arma::mat& phi, const arma::vec& targets,
                          const arma::vec& mu_init, const arma::vec& alpha);

}  // namespace lumo_vex
