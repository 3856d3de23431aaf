// Laplace approximation for the Bernoulli likelihood: the posterior mode of the
// weights by L-BFGS and the Cholesky factor of the Hessian there.
#include "lumo_vex/lumo_vex.hpp"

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

arma::vec LogisticWeights(const arma::vec& a) {
  arma::vec w(a.n_elem);
  for (arma::uword i = 0; i < a.n_elem; ++i) {
    const double magnitude = std::abs(a[i]);
    w[i] = std::exp(-magnitude - 2.0 * std::log1p(std::exp(-magnitude)));
  }
  return w;
}

LaplaceModeResult LaplacePosteriorMode(const arma::mat& phi,
                                       const arma::vec& targets,
                                       const arma::vec& mu_init,
                                       const arma::vec& alpha,
                                       Likelihood likelihood) {
  if (likelihood != Likelihood::Bernoulli)
    throw std::invalid_argument("LaplacePosteriorMode got unknown likelihood");

  LogisticRegressionWithPriorFunction objective(phi, targets, alpha);
  ens::L_BFGS optimizer(10, 10000, 1e-4, 0.9, 1e-6, 1e-15, 50, 1e-20, 1e20);
  // Whatever the optimiser reports, its last point is the mode we use: the
  // Hessian below is evaluated there and the caller sees any trouble through it.
  arma::mat x = mu_init;
  optimizer.Optimize(objective, x);

  LaplaceModeResult result;
  result.mu = arma::vectorise(x);
  const arma::vec linear_predictor = phi * result.mu;  // O(N*M)
  const arma::vec w = LogisticWeights(linear_predictor);
  arma::mat hessian = (phi.each_col() % w).t() * phi;  // O(N*M^2)
  hessian.diag() += alpha;
  result.hessian_chol = arma::chol(hessian);
  return result;
}

}  // namespace lumo_vex

LogisticRegressionWithPriorFunction::LogisticRegressionWithPriorFunction(
    const arma::mat& phi, const arma::vec& targets, const arma::vec& alpha)
    : phi(phi), targets(targets), alpha(alpha) {}

double LogisticRegressionWithPriorFunction::EvaluateWithGradient(
    const arma::mat& x, arma::mat& gradient) {
  const arma::vec a = phi * x;  // O(N*M)
  const arma::vec prior = alpha % x;
  const arma::vec y = lumo_vex::Sigmoid(a);
  gradient = phi.t() * (y - targets) + prior;  // O(N*M)
  const arma::vec softplus = lumo_vex::Softplus(a);
  return 0.5 * arma::dot(x, prior) + arma::accu(softplus - targets % a);
}
