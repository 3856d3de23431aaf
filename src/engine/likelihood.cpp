// The likelihoods approximated by Laplace at a mode: Bernoulli (logistic
// link) and Poisson (log link).
#include "likelihood.hpp"

#include <algorithm>
#include <cmath>

#include "logistic.hpp"

namespace lumo_vex {

namespace {

class Bernoulli final : public LaplaceLikelihood {
 public:
  bool Sequential() const override { return true; }

  // A(a) = log(1 + e^a), the softplus; its derivative the sigmoid.
  void Partition(const arma::vec& a, arma::vec& mean,
                 arma::vec& partition) const override {
    EvaluateLogisticTerms(a, mean, partition);
  }

  arma::vec BaseTerm(const arma::vec&) const override { return arma::vec(); }

  arma::vec Weights(const arma::vec& a) const override {
    return LogisticWeights(a);
  }

  // For 0/1 labels the departure is e^(-a/2) or -e^(a/2), which stays finite
  // where y (1 - y) underflows; other targets take the quotient itself.
  arma::vec Surprise(const arma::vec& a, const arma::vec& targets,
                     const arma::vec& weight_root) const override {
    const arma::vec y = Sigmoid(a);
    arma::vec surprise(a.n_elem);
    for (arma::uword n = 0; n < a.n_elem; ++n) {
      if (targets[n] == 1.0)
        surprise[n] = std::exp(-0.5 * a[n]);
      else if (targets[n] == 0.0)
        surprise[n] = -std::exp(0.5 * a[n]);
      else
        surprise[n] = (targets[n] - y[n]) / weight_root[n];
    }
    return surprise;
  }

  // Labels 0/1 as -1/+1: the class contrast.
  arma::vec Contrast(const arma::vec& targets) const override {
    return 2.0 * targets - 1.0;
  }

  // The logits of softened labels (0.05 and 0.95).
  arma::vec StartTargets(const arma::vec& targets) const override {
    const arma::vec p = (0.9 * Contrast(targets) + 1.0) * 0.5;
    return arma::log(p / (1.0 - p));
  }
};

class Poisson final : public LaplaceLikelihood {
 public:
  bool Sequential() const override { return false; }

  // A(a) = e^a, its own derivative.
  void Partition(const arma::vec& a, arma::vec& mean,
                 arma::vec& partition) const override {
    mean = arma::exp(a);
    partition = mean;
  }

  // log t!, so that the evidence is that of the counts themselves.
  arma::vec BaseTerm(const arma::vec& targets) const override {
    return arma::lgamma(targets + 1.0);
  }

  arma::vec Weights(const arma::vec& a) const override { return arma::exp(a); }

  // (t - e^a) / e^(a/2) = t e^(-a/2) - e^(a/2): no quotient by a weight that
  // can underflow.
  arma::vec Surprise(const arma::vec& a, const arma::vec& targets,
                     const arma::vec&) const override {
    return targets % arma::exp(-0.5 * a) - arma::exp(0.5 * a);
  }

  arma::vec Contrast(const arma::vec& targets) const override {
    return StartTargets(targets);
  }

  // The log of the counts, softened by a half so that a zero count has one.
  arma::vec StartTargets(const arma::vec& targets) const override {
    return arma::log(targets + 0.5);
  }
};

}  // namespace

const LaplaceLikelihood* LaplaceOf(Likelihood likelihood) {
  static const Bernoulli bernoulli;
  static const Poisson poisson;
  switch (likelihood) {
    case Likelihood::Bernoulli:
      return &bernoulli;
    case Likelihood::Poisson:
      return &poisson;
    case Likelihood::Gaussian:
      break;
  }
  return nullptr;
}

double FirstPrecision(double weight) {
  if (weight == 0.0) weight = 1.0;
  return std::clamp(1.0 / (weight * weight), 1e-3, 1e3);
}

}  // namespace lumo_vex
