// Internal to the engine: what the routes that approximate the posterior by
// Laplace at a mode need of a likelihood, asked of one object instead of
// testing which likelihood it is. A new likelihood of that kind is one more
// object here (and its entry in the public enum); the Gaussian likelihood,
// whose posterior the loop updates exactly, has none.
#pragma once

#include "lumo_vex/lumo_vex.hpp"

namespace lumo_vex {

class LaplaceLikelihood {
 public:
  virtual ~LaplaceLikelihood() = default;

  // Whether the sequential loop fits it: its mode search is the logistic
  // one; the reweighted route fits every likelihood here.
  virtual bool Sequential() const = 0;

  // A row's term of the negative log-likelihood is A(a) - t a - log h(t) at
  // its linear predictor a: per row, the log-partition A(a) and its
  // derivative, the mean E[t | a].
  virtual void Partition(const arma::vec& a, arma::vec& mean,
                         arma::vec& partition) const = 0;
  // -log h(t) per row, the part of the term that does not depend on a;
  // empty where it is 0.
  virtual arma::vec BaseTerm(const arma::vec& targets) const = 0;
  // A''(a), the curvature of the term in a: the row's Laplace weight.
  virtual arma::vec Weights(const arma::vec& a) const = 0;
  // (t - mean) / sqrt(weight), the working response's departure from a on
  // the weighted scale, in a form that stays finite where the weight
  // underflows; weight_root is sqrt(Weights(a)).
  virtual arma::vec Surprise(const arma::vec& a, const arma::vec& targets,
                             const arma::vec& weight_root) const = 0;
  // The targets as a start sees them: the first function (without a bias)
  // is the column best aligned with Contrast, and its weight the
  // least-squares fit of StartTargets.
  virtual arma::vec Contrast(const arma::vec& targets) const = 0;
  virtual arma::vec StartTargets(const arma::vec& targets) const = 0;
};

// The object of a likelihood; nullptr for Gaussian.
const LaplaceLikelihood* LaplaceOf(Likelihood likelihood);

// The prior precision a run without a bias starts its first function with,
// from that function's start weight.
double FirstPrecision(double weight);

}  // namespace lumo_vex
