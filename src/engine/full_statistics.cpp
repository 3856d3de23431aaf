// Recomputes the posterior and every candidate's factors from scratch for one
// selection of basis functions.
#include "lumo_vex/lumo_vex.hpp"
#include "statistics_copy.hpp"

#include <cmath>

namespace lumo_vex {

LumoVex::FullStatisticsResult LumoVex::ComputeFullStatistics(
    const arma::mat& basis, const arma::mat& phi, const arma::vec& targets,
    const arma::uvec& used, const arma::mat& basis_phi,
    const arma::vec& basis_targets, const arma::vec& mu_init,
    const arma::vec& alpha, double beta) {
  FullStatisticsResult result;
  arma::mat upper;        // U with U^T U = H, the posterior precision
  arma::mat upper_inv;    // U^-1, so that sigma = U^-1 U^-T
  double data_term = 0.0;

  if (likelihood == Likelihood::Gaussian) {
    arma::mat precision = phi.t() * phi;  // O(N*M^2)
    precision *= beta;
    precision.diag() += alpha;
    upper = arma::chol(precision);
    upper_inv = arma::inv(arma::trimatu(upper));
    result.sigma = upper_inv * upper_inv.t();

    const arma::vec phi_targets = phi.t() * targets;
    result.mu = result.sigma * phi_targets;
    result.mu *= beta;

    const arma::vec residual = targets - phi * result.mu;
    const double sse = arma::dot(residual, residual);
    data_term = 0.5 * (SampleCount(basis.n_rows) * std::log(beta) - beta * sse);

    result.weighted_basis_phi = basis_phi * beta;
    // Unit-length columns make beta * phi_k^T phi_k = beta, so only the
    // explained part has to be computed.
    const arma::vec explained =
        arma::sum(arma::square(result.weighted_basis_phi * upper_inv), 1);
    result.s_in = beta - explained;
    result.q_in = (basis_targets - basis_phi * result.mu) * beta;
  } else {
    LaplaceModeResult mode =
        LaplacePosteriorMode(phi, targets, mu_init, alpha, Likelihood::Bernoulli);
    result.mu = std::move(mode.mu);
    upper = std::move(mode.hessian_chol);
    upper_inv = arma::inv(arma::trimatu(upper));
    result.sigma = upper_inv * upper_inv.t();

    const arma::vec linear_predictor = phi * result.mu;
    const arma::vec w = LogisticWeights(linear_predictor);
    const arma::vec y = Sigmoid(linear_predictor);
    const arma::vec softplus = Softplus(linear_predictor);
    data_term = -arma::accu(softplus - targets % linear_predictor);
    result.bernoulli_weights = w;

    const arma::vec residual = targets - y;
    result.weighted_basis_phi = basis.t() * (phi.each_col() % w);  // O(N*K*M)
    // v_k = sum_n w_n basis[n,k]^2, column by column so that no N x K
    // squared copy of the basis is made on every call.
    arma::vec weighted_norms(basis.n_cols);
    for (arma::uword k = 0; k < basis.n_cols; ++k) {
      const double* column = basis.colptr(k);
      double sum = 0.0;
      for (arma::uword n = 0; n < basis.n_rows; ++n)
        sum += w[n] * (column[n] * column[n]);
      weighted_norms[k] = sum;
    }
    const arma::vec explained =
        arma::sum(arma::square(result.weighted_basis_phi * upper_inv), 1);
    result.s_in = weighted_norms - explained;
    result.q_in = basis.t() * residual;  // O(N*K)
  }

  result.s_out = result.s_in;
  result.q_out = result.q_in;
  const arma::vec selected_s = result.s_in.elem(used);
  const arma::vec selected_q = result.q_in.elem(used);
  result.s_out.elem(used) = (selected_s % alpha) / (alpha - selected_s);
  result.q_out.elem(used) = (selected_q % alpha) / (alpha - selected_s);
  result.factor = arma::square(result.q_out) - result.s_out;

  result.log_ml = data_term - 0.5 * arma::dot(alpha, arma::square(result.mu));
  result.log_ml += 0.5 * arma::accu(arma::log(alpha));
  result.log_ml -= arma::accu(arma::log(upper.diag()));

  result.gamma = 1.0 - alpha % arma::sum(arma::square(upper_inv), 1);
  return result;
}

void LumoVex::RecomputeStatistics(ModelState& state, const arma::mat& basis,
                                  const arma::vec& targets,
                                  const arma::mat& basis_targets,
                                  double& log_ml, arma::vec& gamma) {
  const arma::vec targets_projection = basis_targets;
  FullStatisticsResult stats = ComputeFullStatistics(
      basis, state.phi, targets, state.used, state.basis_phi,
      targets_projection, state.mu, state.alpha, state.beta);
  AdoptStatistics(stats, state);
  log_ml = stats.log_ml;
  gamma = std::move(stats.gamma);
}

}  // namespace lumo_vex
