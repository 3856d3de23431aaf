// The engine object and its driver: prepares the working basis, runs the
// main loop of the fast marginal-likelihood algorithm and maps the final
// model back to the caller's column scales.
#include "lumo_vex/lumo_vex.hpp"
#include "choice.hpp"
#include "drift.hpp"
#include "inner_products.hpp"
#include "results.hpp"
#include "working_basis.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace lumo_vex {

namespace {

// Progress lines go through C's buffered stdout; flushing whenever a run ends,
// normally or by an exception, keeps them complete and in order when stdout is
// a pipe or a file shared with other writers.
struct FlushStdoutOnExit {
  ~FlushStdoutOnExit() { std::fflush(stdout); }
};

constexpr std::size_t kInitialTraceCapacity = 1024;

constexpr int kStatusConverged = 0;
constexpr int kStatusLimit = 1;
constexpr int kStatusStalled = 2;
constexpr int kStatusRequested = 3;

// The rise of the evidence over the last window iterations, when the run has
// done more than that many; NaN otherwise. trace holds the evidence after
// each iteration so far and log_ml is its latest value.
double RiseOverWindow(int window, const std::vector<double>& trace,
                      double log_ml) {
  const std::size_t done = trace.size();
  if (window <= 0 || done <= static_cast<std::size_t>(window))
    return arma::datum::nan;
  return log_ml - trace[done - static_cast<std::size_t>(window) - 1];
}

// Terminations in a row that a run whose state drifted may defer for the
// noise estimate before it stops.
constexpr int kMaxWatchedDeferrals = 10;

void PrintIteration(Likelihood likelihood, int iteration,
                    const LumoVex::ModelState& state, double per_sample,
                    double gamma_sum, Action action, arma::uword best,
                    double delta_ml) {
  const auto M = static_cast<unsigned long long>(state.phi.n_cols);
  if (likelihood == Likelihood::Gaussian) {
    std::printf(
        "Iter %3d: M=%3llu, L=%.6f, gamma=%.2f, s=%.3f, act=%d on %llu (%g)\n",
        iteration, M, per_sample, gamma_sum, std::sqrt(1.0 / state.beta),
        static_cast<int>(action), static_cast<unsigned long long>(best),
        delta_ml);
  } else {
    std::printf("Iter %3d: M=%3llu, L=%.6f, gamma=%.2f, act=%d on %llu (%g)\n",
                iteration, M, per_sample, gamma_sum, static_cast<int>(action),
                static_cast<unsigned long long>(best), delta_ml);
  }
}

void PrintSummary(int added, int deleted, int reestimated,
                  int alignment_deferrals, int update_count) {
  std::printf("Action summary: Added %d, Deleted %d, Re-estimated %d\n", added,
              deleted, reestimated);
  if (alignment_deferrals > 0)
    std::printf("Alignment deferrals: %d\n", alignment_deferrals);
  std::printf("Total of %d log likelihood updates\n", update_count);
}

}  // namespace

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
  RunOnWorkingBasis(working, scales, targets);
}

void LumoVex::RunOnWorkingBasis(const arma::mat& working,
                                const arma::vec& scales,
                                const arma::vec& targets,
                                const WarmStart* start) {
  FlushStdoutOnExit flush_stdout;
  stop_requested_ = false;
  const arma::uword K = working.n_cols;
  const arma::mat basis_targets =
      Products(working, targets).BasisTargets();  // O(N*K)

  double log_ml = 0.0;
  arma::vec gamma;
  ModelState state = start ? StartFrom(working, arma::vec(basis_targets),
                                       targets, *start, log_ml, gamma)
                           : Initialize(working, arma::vec(basis_targets),
                                        targets, log_ml, gamma);
  // Initialize builds weighted_basis_phi whole; the record of its beta lives
  // exactly as long as this run, however it ends.
  struct ForgetOnExit {
    std::optional<double>& beta;
    ~ForgetOnExit() { beta.reset(); }
  } forget{weighted_basis_beta_};
  if (likelihood == Likelihood::Gaussian) weighted_basis_beta_ = state.beta;

  int added = 0, deleted = 0, reestimated = 0, update_count = 0,
      alignment_deferrals = 0;
  // A negative budget is a size the library refuses, with its own error.
  if (iterations < 0) arma::vec refused(static_cast<arma::uword>(iterations));
  // Grown as the run goes: the budget can be far larger than the run.
  std::vector<double> trace;
  trace.reserve(std::min(static_cast<std::size_t>(std::max(iterations, 0)),
                         kInitialTraceCapacity));

  arma::vec deltas(K);
  arma::Col<arma::sword> actions(K);
  arma::vec candidate_column(working.n_rows);
  double delta_ml = 0.0;
  DriftWatch drift_watch;
  int deferrals = 0;  // consecutive terminations deferred since an action
  UndoGuard guard;
  bool stopped = false;
  int run_status = kStatusLimit;
  int iteration = 0;
  for (; iteration < iterations; ++iteration) {
    Choice choice = ChooseAction(*this, state, deltas, actions, guard);
    // The early stop sits beside the termination test and ends the run the
    // same way: nothing is performed, and a recomputation can defer it. Its
    // yardstick is the gain since the first iteration, not since
    // initialisation: the first noise estimates move the evidence by
    // amounts that say nothing about the progress of the selection. A NaN
    // rise (too few iterations, or a NaN evidence) never stalls.
    double rise = arma::datum::nan;
    bool stalled = false;
    if (tolerance > 0.0 && choice.action != Action::Terminate) {
      rise = RiseOverWindow(tolerance_window, trace, log_ml);
      stalled = !trace.empty() && rise <= tolerance * (log_ml - trace.front());
    }
    if (stalled) choice.action = Action::Terminate;
    // Rounding can corrupt the incremental factors of a nearly collinear
    // candidate until its gain means nothing: no such gain is acted on or
    // added to log_ml. A stalled run acts on none.
    if (likelihood == Likelihood::Gaussian)
      ConfirmChoice(state, working, targets, basis_targets, log_ml, gamma,
                    update_count, drift_watch, deltas, actions, guard, choice);
    const arma::uword best = choice.best;
    Action action = choice.action;
    delta_ml = choice.delta_ml;
    // Only an addition reads the column (the alignment test and the update).
    if (action == Action::Add) candidate_column = working.col(best);

    ProcessAlignmentChecks(state, action, best, candidate_column,
                           alignment_deferrals);
    const bool changed = action == Action::Reestimate ||
                         action == Action::Add || action == Action::Delete;
    PerformAction(state, action, choice.position, best, choice.new_alpha,
                  working, candidate_column, added, deleted, reestimated);
    UpdateAfterAction(state, action, working, targets, basis_targets, log_ml,
                      gamma, delta_ml, update_count);
    // Gaussian gains are exact, so only Bernoulli runs can meet the swing.
    if (likelihood == Likelihood::Bernoulli)
      guard.Record(action, best, delta_ml);
    if (likelihood == Likelihood::Gaussian) {
      if (changed) {
        drift_watch.exact = false;
        drift_watch.work_since_check +=
            IterationWork(action, working.n_rows, K, state.phi.n_cols);
      }
      // Before the noise estimate, which reads mu and gamma.
      CheckDrift(state, working, targets, basis_targets, log_ml, gamma,
                 update_count, iteration, action, drift_watch);
      const int updates = update_count;
      MaybeUpdateBeta(state, working, targets, basis_targets, log_ml, gamma,
                      update_count, iteration, action);
      if (update_count != updates) {
        drift_watch.exact = true;
        PolishIfWatched(state, working, targets, basis_targets, log_ml,
                        drift_watch);
      }
      // Where rounding rules the state, the noise estimate from its mean is
      // itself rounding, and deferring every termination for it would run
      // the budget out on noise-only iterations.
      deferrals = changed ? 0 : deferrals + (action == Action::NoiseOnly);
      if (drift_watch.watching && deferrals > kMaxWatchedDeferrals)
        action = Action::Terminate;
    }

    if (verbose && iteration % 10 == 0)
      PrintIteration(likelihood, iteration, state,
                     log_ml / SampleCount(working.n_rows), arma::accu(gamma),
                     action, best, delta_ml);
    trace.push_back(log_ml);
    if (iteration_hook)
      iteration_hook(IterationReport{iteration, action, best, state.phi.n_cols,
                                     log_ml, arma::accu(gamma), state.beta,
                                     delta_ml});
    if (stop_requested_ && action != Action::Terminate) {
      if (verbose)
        std::printf("Stopping at iteration %d (asked to)\n", iteration);
      run_status = kStatusRequested;
      stopped = true;
      break;
    }
    if (action == Action::Terminate) {
      if (verbose && stalled)
        std::printf(
            "Stopping at iteration %d (log marginal rose by %g over the last "
            "%d iterations)\n",
            iteration, rise, tolerance_window);
      else if (verbose)
        std::printf("Stopping at iteration %d (max delta log marginal = %g)\n",
                    iteration, delta_ml);
      run_status = stalled ? kStatusStalled : kStatusConverged;
      stopped = true;
      break;
    }
  }
  const int performed = stopped ? iteration + 1 : iterations;

  if (!stopped && verbose)
    std::printf("Reached maximum iterations (%d)\n", iterations);
  if (verbose)
    PrintSummary(added, deleted, reestimated, alignment_deferrals,
                 update_count);
  WriteResults(*this, state, scales, trace, performed, run_status);
}

}  // namespace lumo_vex
