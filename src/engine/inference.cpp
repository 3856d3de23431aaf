// The engine object and its entry on the basis: prepares the working basis,
// runs the loop on it (run.cpp) and maps the final model back to the
// caller's column scales.
#include "lumo_vex/lumo_vex.hpp"
#include "results.hpp"
#include "run.hpp"
#include "working_basis.hpp"

#include <algorithm>
#include <vector>

namespace lumo_vex {

void WriteResults(LumoVex& engine, const LumoVex::ModelState& state,
                  const arma::vec& scales, const std::vector<double>& trace,
                  int performed, int run_status) {
  const arma::uvec order = arma::stable_sort_index(state.used);
  arma::uvec sorted_idx = state.used.elem(order);
  const arma::vec selected_scales = scales.elem(sorted_idx);
  const arma::vec inverse_scales = 1.0 / selected_scales;
  arma::vec sorted_mean = state.mu.elem(order) / selected_scales;
  arma::mat sorted_covariance = state.sigma.submat(order, order);
  sorted_covariance.each_col() %= inverse_scales;
  sorted_covariance.each_row() %= inverse_scales.t();
  // A weight on a column c times larger is c times smaller, so its prior
  // precision is c^2 times larger.
  arma::vec sorted_alpha =
      state.alpha.elem(order) % (selected_scales % selected_scales);
  arma::vec run_trace(static_cast<arma::uword>(performed));
  std::copy(trace.begin(), trace.end(), run_trace.begin());

  engine.relevant_idx = std::move(sorted_idx);
  engine.mean = std::move(sorted_mean);
  engine.covariance = std::move(sorted_covariance);
  engine.alpha = std::move(sorted_alpha);
  engine.beta = state.beta;
  engine.n_iter = performed;
  engine.status = run_status;
  engine.log_marginal_likelihood_trace = std::move(run_trace);
}

LumoVex::LumoVex(Likelihood likelihood, int iterations, bool use_bias,
                 bool verbose, bool prioritize_addition,
                 bool prioritize_deletion, bool fixed_noise,
                 std::optional<double> noise_std)
    : likelihood(likelihood),
      iterations(iterations),
      verbose(verbose),
      use_bias(use_bias),
      fixed_noise(fixed_noise),
      noise_std(noise_std),
      prioritize_addition(prioritize_addition),
      prioritize_deletion(prioritize_deletion) {}

LumoVex::~LumoVex() = default;

void LumoVex::Inference(const arma::mat& basis, const arma::vec& targets) {
  arma::vec scales;
  const arma::mat working = UnitColumns(basis, use_bias, scales);  // O(N*K)
  Run(*this, working, targets).Execute(scales);
}

}  // namespace lumo_vex
