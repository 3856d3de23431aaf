// The Gaussian path keeps its posterior and every candidate's factors by
// rank-one updates. On nearly collinear bases (smooth kernels, very low noise)
// their rounding errors compound from one update to the next until the model
// no longer is the posterior of its own selection. The check here compares the
// running state with an exact evaluation built from quantities that are never
// updated incrementally (basis_phi, the targets' projections, alpha, beta).
#include "drift.hpp"
#include "choice.hpp"
#include "run.hpp"
#include "gaussian_precision.hpp"

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <limits>

namespace lumo_vex {

namespace {

// A check costs about 1 / kCheckShare of the work of the iterations since the
// previous one.
constexpr double kCheckShare = 20.0;
// Sound runs stay below 1e-7 relative (measured over long low-noise runs of
// several thousand iterations); drifting runs pass it within a few dozen
// iterations and keep growing by orders of magnitude.
constexpr double kDriftTolerance = 1e-7;
// Sound runs keep the mean within 1e-11 of the exact one in the norm of the
// precision; drifted ones ended 1e-4 off in the fitted values.
constexpr double kMeanTolerance = 1e-8;
// A watched run spends on its checks up to this many times the work of the
// iterations they check (an unwatched one a twentieth): far more than a sound
// run needs, bounded where M^3 outgrows K M.
constexpr double kWatchedCost = 4.0;
// Candidates withheld in one iteration before the run stops: each costs two
// exact evaluations.
constexpr int kMaxWithheld = 8;

}  // namespace

Drift GaussianDrift(const LumoVex::ModelState& state,
                    const InnerProducts& products, double n_samples,
                    double log_ml) {
  const arma::mat precision =
      GaussianPrecision(state.basis_phi, state.used, state.alpha, state.beta);
  arma::mat upper;
  if (!arma::chol(upper, precision)) {  // O(M^3 / 3)
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return Drift{nan, nan, arma::vec(), nan};
  }

  // The evidence at the posterior mean is stationary in the mean, so a
  // sound state matches it to rounding however ill-conditioned the precision
  // is, while drifted factors show up in it through the running sum of gains.
  const arma::vec mean = arma::solve(
      arma::trimatu(upper),
      arma::solve(
          arma::trimatl(upper.t()),
          state.beta * products.SelectedTargets(state.phi, state.used)));
  const double sse = products.ResidualSquares(state.phi, state.used, mean,
                                              state.basis_phi);  // O(N*M)
  const double log_evidence =
      0.5 * (n_samples * std::log(state.beta) - state.beta * sse) -
      0.5 * arma::dot(state.alpha, arma::square(mean)) +
      0.5 * arma::accu(arma::log(state.alpha)) -
      arma::accu(arma::log(upper.diag()));
  // For the same reason the evidence does not see an error of the mean to
  // first order, so the mean is compared itself. In U's norm the rounding of
  // the exact solve stays near eps * sqrt(cond H), far below the tolerance
  // even where the fitted values themselves are only good to eps * cond H.
  const arma::vec mean_error = arma::trimatu(upper) * (state.mu - mean);
  return Drift{std::abs(log_ml - log_evidence) / (std::abs(log_evidence) + 1.0),
               arma::norm(mean_error) / arma::norm(arma::trimatu(upper) * mean),
               mean, log_evidence};
}

namespace {

// Log evidence (without the -(N/2) log 2 pi constant) of the model whose
// precision is beta * gram + diag(alpha), with phi_targets = Phi^T t and the
// fitted values of a mean m given by fitted(m) where samples give them. The
// data term is evaluated through the residual at the exact mean, where the
// evidence is stationary: the rounding of the solve enters only to second
// order. NaN when the precision cannot be factorised.
template <typename Fitted>
double SelectionEvidence(const arma::mat& gram, const arma::vec& phi_targets,
                         const arma::vec& alpha, double beta,
                         const InnerProducts& products, double n_samples,
                         Fitted&& fitted) {
  arma::mat precision = gram * beta;
  precision.diag() += alpha;
  arma::mat upper;
  if (!arma::chol(upper, precision))  // O(M^3 / 3)
    return std::numeric_limits<double>::quiet_NaN();
  const arma::vec mean =
      arma::solve(arma::trimatu(upper),
                  arma::solve(arma::trimatl(upper.t()), beta * phi_targets));
  const double sse = products.ResidualSquaresOf(mean, gram, phi_targets,
                                                fitted);  // O(N*M)
  return 0.5 * (n_samples * std::log(beta) - beta * sse) -
         0.5 * arma::dot(alpha, arma::square(mean)) +
         0.5 * arma::accu(arma::log(alpha)) -
         arma::accu(arma::log(upper.diag()));
}

}  // namespace

ExactChange ExactGain(const LumoVex::ModelState& state,
                      const InnerProducts& products, const arma::mat& basis,
                      const arma::mat& basis_targets, double n_samples,
                      Action action, arma::uword candidate,
                      arma::uword position, double new_alpha) {
  const double beta = state.beta;
  const arma::mat& phi = state.phi;
  // Phi^T phi and Phi^T t are gathers of basis^T phi and basis^T t.
  const arma::mat gram = state.basis_phi.rows(state.used);
  const arma::vec all_targets = basis_targets.col(0);
  const arma::vec phi_targets = all_targets.elem(state.used);
  const auto fitted = [&phi](const arma::vec& mean) -> arma::vec {
    return phi * mean;
  };
  ExactChange change;
  change.before = SelectionEvidence(gram, phi_targets, state.alpha, beta,
                                    products, n_samples, fitted);
  double after = std::numeric_limits<double>::quiet_NaN();
  if (action == Action::Reestimate) {
    arma::vec alpha = state.alpha;
    alpha(position) = new_alpha;
    after = SelectionEvidence(gram, phi_targets, alpha, beta, products,
                              n_samples, fitted);
  } else if (action == Action::Delete) {
    arma::mat kept_gram = gram;
    kept_gram.shed_row(position);
    kept_gram.shed_col(position);
    arma::vec kept_targets = phi_targets;
    kept_targets.shed_row(position);
    arma::vec alpha = state.alpha;
    alpha.shed_row(position);
    after = SelectionEvidence(
        kept_gram, kept_targets, alpha, beta, products, n_samples,
        [&phi, position](const arma::vec& mean) -> arma::vec {
          // The deleted column's weight is zero: no copy of phi without it.
          arma::vec full = mean;
          full.insert_rows(position, 1);
          return phi * full;
        });
  } else if (action == Action::Add) {
    const arma::uword M = state.used.n_elem;
    // Without samples the column has no rows and only its products are read.
    const arma::vec column = basis.col(candidate);
    arma::mat bordered(M + 1, M + 1);
    bordered.submat(0, 0, M - 1, M - 1) = gram;
    const arma::rowvec cross = state.basis_phi.row(candidate);
    bordered.row(M).head(M) = cross;
    bordered.col(M).head(M) = cross.t();
    bordered(M, M) = products.ColumnDot(candidate, column);
    arma::vec bordered_targets = phi_targets;
    bordered_targets.insert_rows(M, arma::vec{all_targets(candidate)});
    arma::vec alpha = state.alpha;
    alpha.insert_rows(M, arma::vec{new_alpha});
    after = SelectionEvidence(
        bordered, bordered_targets, alpha, beta, products, n_samples,
        [&phi, &column, M](const arma::vec& mean) -> arma::vec {
          return phi * mean.head(M) + column * mean(M);
        });
  }
  change.gain = after - change.before;
  return change;
}

double ExactGainWork(arma::uword N, arma::uword M) {
  const double m = static_cast<double>(M);
  return 2.0 * (m * m * m / 3.0 + 2.0 * static_cast<double>(N) * m);
}

double DriftCheckWork(arma::uword N, arma::uword M) {
  const double m = static_cast<double>(M);
  return m * m * m / 3.0 + 2.0 * static_cast<double>(N) * m + 3.0 * m * m;
}

double IterationWork(Action action, arma::uword N, arma::uword K,
                     arma::uword M) {
  const double km = static_cast<double>(K) * static_cast<double>(M);
  switch (action) {
    case Action::Reestimate:
      return 2.0 * km;
    case Action::Delete:
      return km;
    case Action::Add:
      return static_cast<double>(N) * static_cast<double>(K) + 2.0 * km;
    default:
      return static_cast<double>(K);
  }
}

void Run::ConfirmChoice() {
  const arma::uword N = basis_.n_rows;
  const arma::uword K = basis_.n_cols;
  const double n_samples = SampleCount(N);
  arma::uvec withheld;
  for (int attempt = 0;; ++attempt) {
    if (choice_.action != Action::Reestimate && choice_.action != Action::Add &&
        choice_.action != Action::Delete)
      return;
    const arma::uword M = state_.used.n_elem;
    // At a fixed beta no model's evidence exceeds (N/2) log beta (C >= I/beta).
    const bool impossible = !(log_ml_ + choice_.delta_ml <=
                              0.5 * n_samples * std::log(state_.beta));
    // Measured against the action, or an addition where the action is
    // cheaper: a deletion at small M costs less than the residuals of the
    // check, and false deletions (a predicted 3.4 that lost 1500) are as
    // harmful as false additions.
    const double share = watch_.watching ? kWatchedCost : 0.25;
    const double work = std::max(IterationWork(choice_.action, N, K, M),
                                 IterationWork(Action::Add, N, K, 0));
    const bool affordable = ExactGainWork(N, M) <= share * work;
    if (!affordable && !impossible) return;
    const ExactChange exact = ExactGain(
        state_, Products(), basis_, basis_targets_, n_samples, choice_.action,
        choice_.best, choice_.position, choice_.new_alpha);
    // Without an exact evidence there is nothing to hold the gain against
    // (and a recomputation would fail in the same factorisation).
    if (std::isnan(exact.before)) return;
    // NaN (a new precision that cannot be factorised) confirms nothing.
    const double tolerance = kDriftTolerance * (std::abs(exact.before) + 1.0);
    if (std::abs(exact.gain - choice_.delta_ml) <= tolerance) {
      // Where rounding has shown itself, a gain within the tolerance cannot
      // be told from none (re-estimates then swing one alpha back and forth
      // on gains of 1e-5 until the budget ends): the run has converged.
      if (watch_.watching && !(exact.gain > tolerance)) {
        choice_.action = Action::Terminate;
        choice_.delta_ml = exact.gain;
      }
      return;
    }
    watch_.watching = true;
    if (!watch_.exact) {
      RecomputeStatistics();
      PolishIfWatched();
      ++counters_.update_count;
      watch_.exact = true;
      watch_.work_since_check = 0.0;
      if (engine_.verbose) std::puts("Posterior recomputed (unconfirmed gain)");
    } else if (exact.gain > 0.0) {
      // Even recomputed, this candidate's factors are too inexact to predict
      // its gain; the exact change itself is known and is an improvement.
      choice_.delta_ml = exact.gain;
      return;
    } else if (attempt >= kMaxWithheld) {
      choice_.action = Action::Terminate;
      choice_.delta_ml = exact.gain;
      return;
    } else {
      withheld.insert_rows(withheld.n_elem, arma::uvec{choice_.best});
    }
    choice_ =
        ChooseAction(engine_, state_, deltas_, actions_, guard_, withheld);
  }
}

void Run::PolishIfWatched() {
  if (!watch_.watching) return;
  // The recomputation's mean is sigma Phi^T t with sigma from the inverse
  // factor; once the precision's condition passes 1e13 or so, that mean and
  // the evidence through it are off by more than the tolerances, while
  // triangular solves with the factor still give the posterior's. The
  // factors that the mean enters (Q, q and the factor q^2 - s) follow it.
  const Drift drift =
      GaussianDrift(state_, Products(), SampleCount(basis_.n_rows), log_ml_);
  if (!(drift.evidence > kDriftTolerance || drift.mean > kMeanTolerance))
    return;  // NaN included: nothing better to offer
  ModelState& state = state_;
  state.mu = drift.exact_mean;
  log_ml_ = drift.exact_log_ml;
  state.q_in = (basis_targets_.col(0) - state.basis_phi * state.mu) *
               state.beta;  // O(K*M)
  state.q_out = state.q_in;
  const arma::vec selected_s = state.s_in.elem(state.used);
  const arma::vec selected_q = state.q_in.elem(state.used);
  state.q_out.elem(state.used) =
      (selected_q % state.alpha) / (state.alpha - selected_s);
  state.factor = arma::square(state.q_out) - state.s_out;
}

void Run::CheckDrift() {
  if (engine_.likelihood != Likelihood::Gaussian) return;
  const arma::uword N = basis_.n_rows;
  if (changed_) {
    watch_.exact = false;
    watch_.work_since_check +=
        IterationWork(action_, N, basis_.n_cols, state_.phi.n_cols);
  }
  if (watch_.exact) return;
  const bool last =
      action_ == Action::Terminate || iteration_ + 1 == engine_.iterations;
  const double share = watch_.watching ? 1.0 / kWatchedCost : kCheckShare;
  if (!last &&
      watch_.work_since_check < share * DriftCheckWork(N, state_.used.n_elem))
    return;
  watch_.work_since_check = 0.0;
  // NaN (an exact posterior that cannot be factorised) is left alone.
  const Drift drift =
      GaussianDrift(state_, Products(), SampleCount(N), log_ml_);
  if (!(drift.evidence > kDriftTolerance || drift.mean > kMeanTolerance))
    return;
  watch_.watching = true;
  RecomputeStatistics();
  PolishIfWatched();
  watch_.exact = true;
  ++counters_.update_count;
  if (engine_.verbose) std::puts("Posterior recomputed (rounding drift)");
  if (action_ == Action::Terminate) action_ = Action::NoiseOnly;
}

}  // namespace lumo_vex
