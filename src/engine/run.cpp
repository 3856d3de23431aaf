// The main loop of the fast marginal-likelihood algorithm, one step per
// method of the run: set-up, the iteration's steps in order, and the results.
#include "run.hpp"
#include "likelihood.hpp"
#include "drift.hpp"
#include "results.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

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

// Terminations in a row that a run whose state drifted may defer for the
// noise estimate before it stops.
constexpr int kMaxWatchedDeferrals = 10;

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

void PrintSummary(const RunCounters& counters) {
  std::printf("Action summary: Added %d, Deleted %d, Re-estimated %d\n",
              counters.added, counters.deleted, counters.reestimated);
  if (counters.alignment_deferrals > 0)
    std::printf("Alignment deferrals: %d\n", counters.alignment_deferrals);
  std::printf("Total of %d log likelihood updates\n", counters.update_count);
}

bool Changes(Action action) {
  return action == Action::Reestimate || action == Action::Add ||
         action == Action::Delete;
}

}  // namespace

Run::Run(LumoVex& engine, const arma::mat& basis, const arma::vec& targets,
         const GramProducts* products, std::optional<SampleSummary> summary)
    : engine_(engine),
      basis_(basis),
      targets_(targets),
      products_(products),
      summary_(summary),
      status_(kStatusLimit) {
  const LaplaceLikelihood* laplace = LaplaceOf(engine.likelihood);
  if (laplace && !laplace->Sequential())
    throw std::invalid_argument(
        "the sequential loop fits Gaussian and Bernoulli models; fit this "
        "one with InferenceReweighted");
}

double Run::SampleCount(arma::uword rows) const {
  return summary_ ? summary_->n_samples : static_cast<double>(rows);
}

double Run::TargetsVariance(const char* routine) const {
  if (summary_) return summary_->targets_variance;
  // Armadillo's var() and stddev() of an empty vector return 0 rather than
  // failing.
  if (targets_.is_empty())
    throw std::logic_error(std::string(routine) + "(): object has no elements");
  return arma::var(targets_);
}

void Run::Execute(const arma::vec& scales, const WarmStart* start,
                  const Observer* after_iteration) {
  FlushStdoutOnExit flush_stdout;
  Start(start);
  while (Due()) {
    Iterate();
    if (after_iteration) (*after_iteration)(*this);
  }
  Finish(scales);
}

void Run::Start(const WarmStart* start) {
  engine_.stop_requested_ = false;
  basis_targets_ = Products().BasisTargets();  // O(N*K)
  if (start)
    StartFrom(*start);
  else
    Initialize();
  // The first model's weighted_basis_phi was built whole at its beta.
  if (engine_.likelihood == Likelihood::Gaussian)
    weighted_basis_beta_ = state_.beta;

  const int iterations = engine_.iterations;
  // A negative budget is a size the library refuses, with its own error.
  if (iterations < 0) arma::vec refused(static_cast<arma::uword>(iterations));
  // Grown as the run goes: the budget can be far larger than the run.
  trace_.reserve(std::min(static_cast<std::size_t>(std::max(iterations, 0)),
                          kInitialTraceCapacity));
  deltas_.zeros(basis_.n_cols);
  actions_.zeros(basis_.n_cols);
  candidate_column_.zeros(basis_.n_rows);
}

void Run::Iterate() {
  Choose();
  Confirm();
  Act();
  // Before the noise estimate, which reads mu and gamma.
  CheckDrift();
  UpdateNoise();
  Report();
  StopTests();
}

void Run::Choose() {
  choice_ = ChooseAction(engine_, state_, deltas_, actions_, guard_);
  // The early stop sits beside the termination test and ends the run the
  // same way: nothing is performed, and a recomputation can defer it. Its
  // yardstick is the gain since the first iteration, not since
  // initialisation: the first noise estimates move the evidence by amounts
  // that say nothing about the progress of the selection. A NaN rise (too
  // few iterations, or a NaN evidence) never stalls.
  rise_ = arma::datum::nan;
  stalled_ = false;
  if (engine_.tolerance > 0.0 && choice_.action != Action::Terminate) {
    rise_ = RiseOverWindow(engine_.tolerance_window, trace_, log_ml_);
    stalled_ = !trace_.empty() &&
               rise_ <= engine_.tolerance * (log_ml_ - trace_.front());
  }
  if (stalled_) choice_.action = Action::Terminate;
}

void Run::Confirm() {
  // Rounding can corrupt the incremental factors of a nearly collinear
  // candidate until its gain means nothing: no such gain is acted on or
  // added to log_ml. A stalled run acts on none.
  if (engine_.likelihood == Likelihood::Gaussian) ConfirmChoice();
  action_ = choice_.action;
  delta_ml_ = choice_.delta_ml;
}

void Run::Act() {
  const arma::uword best = choice_.best;
  // Only an addition reads the column (the alignment test and the update).
  if (action_ == Action::Add) candidate_column_ = basis_.col(best);
  ProcessAlignmentChecks(action_, best, candidate_column_);
  changed_ = Changes(action_);
  PerformAction(action_, choice_.position, best, choice_.new_alpha,
                candidate_column_);
  UpdateAfterAction(action_, delta_ml_);
  // Gaussian gains are exact, so only Bernoulli runs can meet the swing.
  if (engine_.likelihood == Likelihood::Bernoulli)
    guard_.Record(action_, best, delta_ml_);
}

void Run::UpdateNoise() {
  if (engine_.likelihood != Likelihood::Gaussian) return;
  const int updates = counters_.update_count;
  MaybeUpdateBeta(iteration_, action_);
  if (counters_.update_count != updates) {
    watch_.exact = true;
    PolishIfWatched();
  }
  // Where rounding rules the state, the noise estimate from its mean is
  // itself rounding, and deferring every termination for it would run the
  // budget out on noise-only iterations.
  deferrals_ = changed_ ? 0 : deferrals_ + (action_ == Action::NoiseOnly);
  if (watch_.watching && deferrals_ > kMaxWatchedDeferrals)
    action_ = Action::Terminate;
}

void Run::Report() {
  if (engine_.verbose && iteration_ % 10 == 0)
    PrintIteration(engine_.likelihood, iteration_, state_,
                   log_ml_ / SampleCount(basis_.n_rows), arma::accu(gamma_),
                   action_, choice_.best, delta_ml_);
  trace_.push_back(log_ml_);
  if (engine_.iteration_hook)
    engine_.iteration_hook(
        IterationReport{iteration_, action_, choice_.best, state_.phi.n_cols,
                        log_ml_, arma::accu(gamma_), state_.beta, delta_ml_});
}

void Run::StopTests() {
  if (engine_.stop_requested_ && action_ != Action::Terminate) {
    if (engine_.verbose)
      std::printf("Stopping at iteration %d (asked to)\n", iteration_);
    status_ = kStatusRequested;
    ended_ = true;
  } else if (action_ == Action::Terminate) {
    if (engine_.verbose && stalled_)
      std::printf(
          "Stopping at iteration %d (log marginal rose by %g over the last "
          "%d iterations)\n",
          iteration_, rise_, engine_.tolerance_window);
    else if (engine_.verbose)
      std::printf("Stopping at iteration %d (max delta log marginal = %g)\n",
                  iteration_, delta_ml_);
    status_ = stalled_ ? kStatusStalled : kStatusConverged;
    ended_ = true;
  } else {
    ++iteration_;
  }
}

void Run::Finish(const arma::vec& scales) {
  if (!ended_ && engine_.verbose)
    std::printf("Reached maximum iterations (%d)\n", engine_.iterations);
  if (engine_.verbose) PrintSummary(counters_);
  WriteResults(engine_, state_, scales, trace_, static_cast<int>(trace_.size()),
               status_);
}

}  // namespace lumo_vex
