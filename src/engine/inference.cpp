// The engine object and its driver: prepares the working basis, runs the
// main loop of the fast marginal-likelihood algorithm and maps the final
// model back to the caller's column scales.
#include "lumo_vex/lumo_vex.hpp"
#include "working_basis.hpp"

#include <cmath>
#include <cstdio>

namespace lumo_vex {

namespace {

// Progress lines go through C's buffered stdout; flushing whenever a run ends,
// normally or by an exception, keeps them complete and in order when stdout is
// a pipe or a file shared with other writers.
struct FlushStdoutOnExit {
  ~FlushStdoutOnExit() { std::fflush(stdout); }
};

constexpr arma::sword Code(Action action) {
  return static_cast<arma::sword>(action);
}

// Only zeroes gains: the action codes stay, so the caller still sees them.
void ZeroGains(arma::vec& deltas, const arma::Col<arma::sword>& actions,
               Action action) {
  deltas.elem(arma::find(actions == Code(action))).zeros();
}

}  // namespace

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
  const arma::uword F = basis.n_cols;
  const arma::uword K = use_bias ? F + 1 : F;

  arma::mat working(basis.n_rows, K);
  working.head_cols(F) = basis;
  if (use_bias) working.col(F).ones();
  const arma::vec scales = NormalizeColumns(working);
  RunOnWorkingBasis(working, scales, targets);
}

void LumoVex::RunOnWorkingBasis(const arma::mat& working,
                                const arma::vec& scales,
                                const arma::vec& targets) {
  FlushStdoutOnExit flush_stdout;
  const arma::uword K = working.n_cols;
  const arma::mat basis_targets = working.t() * targets;  // O(N*K)

  double log_ml = 0.0;
  arma::vec gamma;
  ModelState state =
      Initialize(working, arma::vec(basis_targets), targets, log_ml, gamma);

  int added = 0, deleted = 0, reestimated = 0, update_count = 0,
      alignment_deferrals = 0;
  arma::vec trace(static_cast<arma::uword>(iterations), arma::fill::zeros);

  arma::vec deltas(K);
  arma::Col<arma::sword> actions(K);
  arma::vec candidate_column(working.n_rows);
  double delta_ml = 0.0;
  bool stopped = false;
  int iteration = 0;
  for (; iteration < iterations; ++iteration) {
    deltas.zeros();
    actions.fill(Code(Action::NoAction));
    EvaluateReestimates(state, deltas, actions);
    EvaluateDeletions(state, deltas, actions);
    EvaluateAdditions(state, deltas, actions);
    // The bias function stays in the model as initialisation put it there.
    if (use_bias) {
      deltas(K - 1) = 0.0;
      actions(K - 1) = Code(Action::NoAction);
    }

    const bool has_addition = arma::any(actions == Code(Action::Add));
    const bool has_deletion = arma::any(actions == Code(Action::Delete));
    if (prioritize_addition && has_addition) {
      ZeroGains(deltas, actions, Action::Reestimate);
      if (!prioritize_deletion) ZeroGains(deltas, actions, Action::Delete);
    } else if (prioritize_deletion && has_deletion) {
      ZeroGains(deltas, actions, Action::Reestimate);
      if (!prioritize_addition) ZeroGains(deltas, actions, Action::Add);
    }

    // First largest gain: ties go to the lowest index and NaN never wins.
    const arma::uword best = deltas.index_max();
    Action action = static_cast<Action>(actions(best));
    delta_ml = deltas(best);
    candidate_column = working.col(best);
    const double new_alpha =
        state.s_out(best) * state.s_out(best) / state.factor(best);

    arma::uword position = 0;
    if (action == Action::Reestimate || action == Action::Delete) {
      position = arma::as_scalar(arma::find(state.used == best, 1));
      if (delta_ml <= 0.0) {
        action = Action::Terminate;
      } else if (action == Action::Reestimate && !has_deletion &&
                 std::abs(std::log(new_alpha) -
                          std::log(state.alpha(position))) < 1e-3) {
        // The best move barely changes its precision: converged.
        action = Action::Terminate;
      }
    } else if (delta_ml <= 0.0) {
      action = Action::Terminate;
    }

    ProcessAlignmentChecks(state, action, best, candidate_column,
                           alignment_deferrals);
    PerformAction(state, action, position, best, new_alpha, working,
                  candidate_column, added, deleted, reestimated);
    UpdateAfterAction(state, action, working, targets, basis_targets, log_ml,
                      gamma, delta_ml, update_count);
    if (likelihood == Likelihood::Gaussian)
      MaybeUpdateBeta(state, working, targets, basis_targets, log_ml, gamma,
                      update_count, iteration, action);

    if (verbose && iteration % 10 == 0) {
      const auto M = static_cast<unsigned long long>(state.phi.n_cols);
      const double per_sample = log_ml / SampleCount(working.n_rows);
      const double gamma_sum = arma::accu(gamma);
      if (likelihood == Likelihood::Gaussian) {
        std::printf(
            "Iter %3d: M=%3llu, L=%.6f, gamma=%.2f, s=%.3f, act=%d on %llu (%g)\n",
            iteration, M, per_sample, gamma_sum, std::sqrt(1.0 / state.beta),
            static_cast<int>(action), static_cast<unsigned long long>(best),
            delta_ml);
      } else {
        std::printf("Iter %3d: M=%3llu, L=%.6f, gamma=%.2f, act=%d on %llu (%g)\n",
                    iteration, M, per_sample, gamma_sum,
                    static_cast<int>(action),
                    static_cast<unsigned long long>(best), delta_ml);
      }
    }
    trace(iteration) = log_ml;
    if (action == Action::Terminate) {
      if (verbose)
        std::printf("Stopping at iteration %d (max delta log marginal = %g)\n",
                    iteration, delta_ml);
      stopped = true;
      break;
    }
  }
  const int performed = stopped ? iteration + 1 : iterations;

  int run_status = 0;
  if (!stopped) {
    if (verbose) std::printf("Reached maximum iterations (%d)\n", iterations);
    run_status = 1;
  }
  if (verbose) {
    std::printf("Action summary: Added %d, Deleted %d, Re-estimated %d\n",
                added, deleted, reestimated);
    if (alignment_deferrals > 0)
      std::printf("Alignment deferrals: %d\n", alignment_deferrals);
    std::printf("Total of %d log likelihood updates\n", update_count);
  }

  // Back to the caller's scales, ordered by column index. Everything is built
  // in locals first so that a failure leaves the previous results intact.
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
  trace.resize(performed);

  relevant_idx = std::move(sorted_idx);
  mean = std::move(sorted_mean);
  covariance = std::move(sorted_covariance);
  alpha = std::move(sorted_alpha);
  beta = state.beta;
  n_iter = performed;
  status = run_status;
  log_marginal_likelihood_trace = std::move(trace);
}

}  // namespace lumo_vex
