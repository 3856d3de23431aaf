// Laplace approximation for the Bernoulli likelihood: the posterior mode of the
// weights by L-BFGS and the Cholesky factor of the Hessian there.
#include "lumo_vex/lumo_vex.hpp"
#include "logistic.hpp"

#include <ensmallen.hpp>

#include <cmath>
#include <stdexcept>

namespace lumo_vex {

// The two-branch forms keep exp() from overflowing for large |a|, so extreme
// linear predictors need no clamping. A NaN entry matches neither branch.
arma::vec Sigmoid(const arma::vec& a) {
  arma::vec y(a.n_elem, arma::fill::zeros);
  for (arma::uword i = 0; i < a.n_elem; ++i) {
    if (a[i] >= 0.0) {
      y[i] = 1.0 / (1.0 + std::exp(-a[i]));
    } else if (a[i] < 0.0) {
      const double e = std::exp(a[i]);
      y[i] = e / (1.0 + e);
    }
  }
  return y;
}

arma::vec Softplus(const arma::vec& a) {
  arma::vec y(a.n_elem, arma::fill::zeros);
  for (arma::uword i = 0; i < a.n_elem; ++i) {
    if (a[i] > 0.0) {
      y[i] = a[i] + std::log1p(std::exp(-a[i]));
    } else if (a[i] <= 0.0) {
      y[i] = std::log1p(std::exp(a[i]));
    }
  }
  return y;
}

void EvaluateLogisticTerms(const arma::vec& a, arma::vec& sigmoid,
                           arma::vec& softplus) {
  const arma::uword n = a.n_elem;
  sigmoid.set_size(n);
  softplus.set_size(n);
  arma::uword i = 0;
#ifdef LUMOVEX_AVX2_KERNEL
  if (HasAvx2())
    i = LogisticTermsAvx2(a.memptr(), n, sigmoid.memptr(), softplus.memptr());
#endif
  for (; i < n; ++i) {
    const LogisticTerms terms = EvaluateLogistic(a[i]);
    sigmoid[i] = terms.sigmoid;
    softplus[i] = terms.softplus;
  }
}

arma::vec LogisticWeights(const arma::vec& a) {
  arma::vec w(a.n_elem);
  for (arma::uword i = 0; i < a.n_elem; ++i) {
    const double magnitude = std::abs(a[i]);
    w[i] = std::exp(-magnitude - 2.0 * std::log1p(std::exp(-magnitude)));
  }
  return w;
}

LaplaceFit FitLaplaceMode(const arma::mat& phi, const arma::vec& targets,
                          const arma::vec& mu_init, const arma::vec& alpha) {
  LogisticRegressionWithPriorFunction objective(phi, targets, alpha);
  // ensmallen's own defaults, named so that none of them changes unnoticed.
  ens::L_BFGS optimizer;
  optimizer.NumBasis() = 10;
  optimizer.MaxIterations() = 10000;
  optimizer.ArmijoConstant() = 1e-4;
  optimizer.Wolfe() = 0.9;
  optimizer.MinGradientNorm() = 1e-6;
  optimizer.Factr() = 1e-15;
  optimizer.MaxLineSearchTrials() = 50;
  optimizer.MinStep() = 1e-20;
  optimizer.MaxStep() = 1e20;
  // Whatever the optimiser reports, its last point is the mode we use: the
  // Hessian below is evaluated there and the caller sees any trouble
  // through it.
  arma::mat x = mu_init;
  optimizer.Optimize(objective, x);

  LaplaceFit fit;
  fit.mode.mu = arma::vectorise(x);
  fit.linear_predictor = phi * fit.mode.mu;  // O(N*M)
  const arma::uword n_samples = fit.linear_predictor.n_elem;
  fit.weights.set_size(n_samples);
  fit.sigmoid.set_size(n_samples);
  fit.softplus.set_size(n_samples);
  for (arma::uword n = 0; n < n_samples; ++n) {
    const double a = fit.linear_predictor[n];
    const LogisticTerms terms = EvaluateLogistic(a);
    fit.weights[n] = LogisticWeightFrom(a, terms);
    fit.sigmoid[n] = terms.sigmoid;
    fit.softplus[n] = terms.softplus;
  }
  arma::mat hessian = (phi.each_col() % fit.weights).t() * phi;  // O(N*M^2)
  hessian.diag() += alpha;
  fit.mode.hessian_chol = arma::chol(hessian);
  return fit;
}

LaplaceModeResult LaplacePosteriorMode(const arma::mat& phi,
                                       const arma::vec& targets,
                                       const arma::vec& mu_init,
                                       const arma::vec& alpha,
                                       Likelihood likelihood) {
  if (likelihood != Likelihood::Bernoulli)
    throw std::invalid_argument("LaplacePosteriorMode got unknown likelihood");
  return std::move(FitLaplaceMode(phi, targets, mu_init, alpha).mode);
}

}  // namespace lumo_vex

LogisticRegressionWithPriorFunction::LogisticRegressionWithPriorFunction(
    const arma::mat& phi, const arma::vec& targets, const arma::vec& alpha)
    : phi(phi), targets(targets), alpha(alpha) {}

// Called tens of times per mode search: the N-long intermediates live in the
// object so that an evaluation allocates nothing, and one exp per sample
// serves both the sigmoid and the softplus. The per-sample exp and log1p are
// most of an evaluation's time beside its two products, hence the vector
// ones.
double LogisticRegressionWithPriorFunction::EvaluateWithGradient(
    const arma::mat& x, arma::mat& gradient) {
  linear_predictor = phi * x;  // O(N*M)
  prior = alpha % x;
  lumo_vex::EvaluateLogisticTerms(linear_predictor, residual, softplus);
  residual -= targets;
  gradient = phi.t() * residual;  // O(N*M)
  gradient += prior;
  return 0.5 * arma::dot(x, prior) +
         arma::accu(softplus - targets % linear_predictor);
}
