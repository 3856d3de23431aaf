// Rank-one updates of the posterior for the three model changes, and the
// dispatch that applies the action chosen in an iteration. For the Gaussian
// likelihood s_in and q_in are kept current here too; for Bernoulli the
// post-action pass recomputes them.
#include "lumo_vex/lumo_vex.hpp"
#include "columns.hpp"
#include "inner_products.hpp"
#include "run.hpp"

#include <stdexcept>

namespace lumo_vex {

namespace {

// to(i, j) = from(i, j) - left(i) * right(j) over from's rows and columns, in
// one pass and without the outer product as a temporary (each entry rounds as
// the two-step form does). `to` may be `from`, or larger than it.
void SubtractOuterProduct(const arma::mat& from, const arma::vec& left,
                          const arma::vec& right, arma::mat& to) {  // O(M^2)
  // The loop reads by these sizes, so a state whose sigma does not match its
  // vectors fails as the subtraction of the product would.
  if (left.n_elem != from.n_rows || right.n_elem != from.n_cols)
    throw std::logic_error(arma::arma_incompat_size_string(
        from.n_rows, from.n_cols, left.n_elem, right.n_elem, "subtraction"));
  const arma::uword rows = from.n_rows;
  const double* left_values = left.memptr();
  for (arma::uword j = 0; j < from.n_cols; ++j) {
    const double right_value = right[j];
    const double* source = from.colptr(j);
    double* target = to.colptr(j);
    for (arma::uword i = 0; i < rows; ++i)
      target[i] = source[i] - left_values[i] * right_value;
  }
}

}  // namespace

void LumoVex::ReestimateBasis(ModelState& state, arma::uword position,
                              double new_alpha) {
  const arma::vec column = state.sigma.col(position);
  const double kappa = 1.0 / (1.0 / (new_alpha - state.alpha(position)) +
                              state.sigma(position, position));
  const arma::vec scaled_column = kappa * column;
  const arma::vec mu_change = (-state.mu(position)) * scaled_column;

  if (likelihood == Likelihood::Gaussian) {
    const arma::vec projected = state.weighted_basis_phi * column;  // O(K*M)
    state.s_in += arma::square(projected) * kappa;
    // Formed before subtracting: "q_in -= A * x" would be fused into one
    // BLAS call that rounds differently.
    const arma::vec q_change = state.weighted_basis_phi * mu_change;  // O(K*M)
    state.q_in -= q_change;
  }

  state.alpha(position) = new_alpha;
  state.mu += mu_change;
  SubtractOuterProduct(state.sigma, scaled_column, column, state.sigma);
}

void LumoVex::DeleteBasisFunction(ModelState& state, arma::uword position) {
  const double diagonal = state.sigma(position, position);
  const arma::vec column = state.sigma.col(position);
  const arma::vec scaled_column = column / diagonal;

  if (likelihood == Likelihood::Gaussian) {
    RemoveColumn(state.basis_phi, position);
    const double mean = state.mu(position);
    const arma::vec projected = state.weighted_basis_phi * column;  // O(K*M)
    state.s_in += arma::square(projected) / diagonal;
    state.q_in += (mean / diagonal) * projected;
  }

  SubtractOuterProduct(state.sigma, scaled_column, column, state.sigma);
  state.sigma.shed_row(position);
  state.sigma.shed_col(position);
  state.mu -= state.mu(position) * scaled_column;
  state.mu.shed_row(position);
  RemoveColumn(state.phi, position);  // O(N*M)
  state.alpha.shed_row(position);
  state.used.shed_row(position);
}

void Run::AddBasisFunction(arma::uword candidate, double new_alpha,
                           const arma::vec& candidate_column) {
  ModelState& state = state_;
  const bool gaussian = engine_.likelihood == Likelihood::Gaussian;
  const arma::uword M = state.phi.n_cols;

  arma::vec basis_candidate;  // basis^T phi_i: the new column of basis_phi
  if (gaussian)
    basis_candidate =
        Products().Candidate(candidate, candidate_column);  // O(N*K)
  arma::rowvec weighted_phi;                                // phi_i^T B phi
  if (gaussian && products_) {
    // Without samples phi^T phi_i is among the candidate's products.
    weighted_phi = (basis_candidate.elem(state.used) * state.beta).t();
  } else {
    const arma::vec weighted_column =
        gaussian ? arma::vec(state.beta * candidate_column)
                 : arma::vec(candidate_column % state.bernoulli_weights);
    // A row vector chain: O(N*M + M^2), no M x N temporary.
    weighted_phi = weighted_column.t() * state.phi;
  }
  const arma::vec z = (weighted_phi * state.sigma).t();

  const double sigma_new = 1.0 / (new_alpha + state.s_in(candidate));
  const arma::vec cross = (-sigma_new) * z;
  // Every entry is written below, so the storage is not zero-filled first.
  arma::mat sigma(M + 1, M + 1, arma::fill::none);
  SubtractOuterProduct(state.sigma, cross, z, sigma);
  sigma.col(M).head(M) = cross;
  sigma.row(M).head(M) = cross.t();
  sigma(M, M) = sigma_new;
  const double mean_new = sigma_new * state.q_in(candidate);
  arma::vec mu_change(M + 1, arma::fill::none);
  mu_change.head(M) = -mean_new * z;
  mu_change[M] = mean_new;

  if (gaussian) {
    AppendColumn(state.basis_phi, basis_candidate);
    // The part of every candidate's weighted inner product with the new
    // column that the model does not yet explain.
    const arma::vec unexplained =
        basis_candidate * state.beta - state.weighted_basis_phi * z;  // O(K*M)
    state.s_in -= arma::square(unexplained) * sigma_new;
    state.q_in -= mean_new * unexplained;
  }

  state.sigma = std::move(sigma);
  state.mu.insert_rows(M, 1);
  state.mu += mu_change;
  state.alpha.insert_rows(M, arma::vec{new_alpha});
  AppendColumn(state.phi, candidate_column);
  state.used.insert_rows(M, arma::uvec{candidate});
}

void Run::PerformAction(Action action, arma::uword position,
                        arma::uword candidate, double new_alpha,
                        const arma::vec& candidate_column) {
  switch (action) {
    case Action::Reestimate:
      engine_.ReestimateBasis(state_, position, new_alpha);
      ++counters_.reestimated;
      break;
    case Action::Add:
      AddBasisFunction(candidate, new_alpha, candidate_column);
      ++counters_.added;
      break;
    case Action::Delete:
      engine_.DeleteBasisFunction(state_, position);
      ++counters_.deleted;
      break;
    default:
      break;
  }
}

void LumoVex::AddBasisFunction(ModelState& state, arma::uword candidate,
                               double new_alpha, const arma::mat& basis,
                               const arma::vec& candidate_column) {
  const arma::vec no_targets;
  Run run(*this, basis, no_targets);
  const Lent<ModelState> lent_state(state, run.state());
  run.AddBasisFunction(candidate, new_alpha, candidate_column);
}

void LumoVex::PerformAction(ModelState& state, Action action,
                            arma::uword position, arma::uword candidate,
                            double new_alpha, const arma::mat& basis,
                            const arma::vec& candidate_column, int& added,
                            int& deleted, int& reestimated) {
  const arma::vec no_targets;
  Run run(*this, basis, no_targets);
  const Lent<ModelState> lent_state(state, run.state());
  RunCounters& counters = run.counters();
  const Lent<int> lent_added(added, counters.added);
  const Lent<int> lent_deleted(deleted, counters.deleted);
  const Lent<int> lent_reestimated(reestimated, counters.reestimated);
  run.PerformAction(action, position, candidate, new_alpha, candidate_column);
}

}  // namespace lumo_vex
