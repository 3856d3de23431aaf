// Internal to the engine: one run of the fast marginal-likelihood loop. The
// engine object keeps the settings and, once a run succeeds, its results;
// what a run changes on its way (the model, the evidence, the counters, the
// summaries of its data) lives in a Run, which is gone when the run ends,
// however it ends. Every route through the loop runs one: Inference on the
// basis, InferenceFromStatistics on statistics, and the reweighted route's
// inner runs.
#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "choice.hpp"
#include "inner_products.hpp"
#include "lumo_vex/lumo_vex.hpp"

namespace lumo_vex {

// What the data say beyond a working basis that has fewer rows than there
// were samples. A run on the data themselves counts its rows and measures
// its targets instead.
struct SampleSummary {
  double n_samples;
  double targets_variance;  // divisor N - 1; 0 for a single sample
};

// A starting selection (working columns) and its precisions (working
// scales).
struct WarmStart {
  arma::uvec used;
  arma::vec alpha;
};

// Work done on the Gaussian state since it was last exact.
struct DriftWatch {
  double work_since_check = 0.0;
  bool exact = true;  // a full recomputation, no incremental update since
  // Rounding has made this run's state drift: its drift checks and gain
  // confirmations may cost more (see kWatchedCost in drift.cpp).
  bool watching = false;
};

struct RunCounters {
  int added = 0;
  int deleted = 0;
  int reestimated = 0;
  int update_count = 0;  // log_ml updates: actions and recomputations
  int alignment_deferrals = 0;
};

class Run {
 public:
  using ModelState = LumoVex::ModelState;

  // A run of engine's settings on basis (N x K unit-length working columns)
  // and targets (N). With products set it is a Gaussian run without rows
  // (basis has none): every inner product with the samples comes from
  // products, and N and the targets' spread from summary. The run keeps
  // references to all of them.
  Run(LumoVex& engine, const arma::mat& basis, const arma::vec& targets,
      const GramProducts* products = nullptr,
      std::optional<SampleSummary> summary = std::nullopt);

  // After each iteration of Execute: the run, for a caller that reads its
  // state between iterations.
  using Observer = std::function<void(const Run&)>;

  // The whole run: Start, Iterate while an iteration is Due (each followed
  // by after_iteration, when given), Finish.
  void Execute(const arma::vec& scales, const WarmStart* start = nullptr,
               const Observer* after_iteration = nullptr);

  // Set-up: basis^T targets, then the first model, from one function
  // (Initialize) or from start (StartFrom).
  void Start(const WarmStart* start = nullptr);
  // Whether the loop goes on: the run has not ended and its budget is not
  // spent.
  bool Due() const { return !ended_ && iteration_ < engine_.iterations; }
  // One iteration: its steps in order, then the stop tests.
  void Iterate();
  // After the loop: the limit and summary lines, and the results written to
  // the engine on the caller's column scales (the working columns'
  // lengths).
  void Finish(const arma::vec& scales);

  // The steps of an iteration.
  void Choose();       // ChooseAction, and the early stop beside its test
  void Confirm();      // the chosen gain against the exact evidence (Gaussian)
  void Act();          // alignment checks, the action, the derived quantities
  void CheckDrift();   // the state against its exact posterior (Gaussian)
  void UpdateNoise();  // beta on its schedule (Gaussian)
  void Report();       // progress line, trace, iteration hook
  void StopTests();    // the iteration's action ends the run, or the hook

  // The first model: the noise precision, one function and its alpha, and
  // the full statistics of that one-function model.
  void Initialize();
  // Initialize's counterpart for a given selection (Gaussian).
  void StartFrom(const WarmStart& start);

  // The operations the steps are made of. The engine's public operations of
  // the same names run them on a caller's state (see Lent).
  void ProcessAlignmentChecks(Action& action, arma::uword candidate,
                              const arma::vec& candidate_column);
  void PerformAction(Action action, arma::uword position, arma::uword candidate,
                     double new_alpha, const arma::vec& candidate_column);
  void AddBasisFunction(arma::uword candidate, double new_alpha,
                        const arma::vec& candidate_column);
  void UpdateAfterAction(Action action, double& delta_ml);
  void MaybeUpdateBeta(int iteration, Action& action);
  // Gaussian: replaces the posterior and every candidate factor of the
  // state by a full recomputation at the state's beta; log_ml and gamma
  // become exact.
  void RecomputeStatistics();

  // What the run holds.
  ModelState& state() { return state_; }
  const ModelState& state() const { return state_; }
  double& log_ml() { return log_ml_; }
  double log_ml() const { return log_ml_; }
  arma::vec& gamma() { return gamma_; }
  const arma::vec& gamma() const { return gamma_; }
  RunCounters& counters() { return counters_; }
  const RunCounters& counters() const { return counters_; }
  // basis^T targets (K), set by Start.
  arma::vec& basis_targets() { return basis_targets_; }
  // The index of the next iteration; once the run has ended, of its last.
  int iteration() const { return iteration_; }
  // The choice of the last iteration (after its confirmation) and its final
  // action and gain.
  const Choice& choice() const { return choice_; }
  Action action() const { return action_; }
  double delta_ml() const { return delta_ml_; }
  // log_ml after each iteration so far.
  const std::vector<double>& trace() const { return trace_; }
  bool ended() const { return ended_; }
  int status() const { return status_; }

 private:
  // The source of the inner products with the samples: the basis and
  // targets, or the statistics.
  InnerProducts Products() const {
    return InnerProducts(basis_, targets_, products_);
  }
  // N in the evidence and in the noise estimate.
  double SampleCount(arma::uword rows) const;
  // Sample variance of the targets (divisor N - 1).
  double TargetsVariance(const char* routine) const;
  double InitialBeta() const;
  // Holds the chosen action's predicted gain against the change of the
  // exact evidence that the action makes, and acts on no gain that the
  // exact evidence does not confirm: on a mismatch the state is recomputed
  // and the choice made again; when even a recomputed state mispredicts,
  // the action goes ahead on its exact gain if that is positive and is
  // otherwise withheld for the next best (a few times, then the run stops).
  // The check runs where it costs at most a quarter of the action (of an
  // addition, if the action is cheaper), four times as much in a watched
  // run, and whenever the predicted gain would lift the evidence above what
  // any model reaches at this beta.
  void ConfirmChoice();
  // After a full recomputation in a watched run: the mean (and the evidence
  // and the factors it enters) from triangular solves with the precision's
  // factor when the recomputation's own are off the exact posterior.
  void PolishIfWatched();
  // UpdateAfterAction's Gaussian step: weighted_basis_phi = beta basis_phi
  // at the state's column count.
  void RefreshWeightedBasisPhi(Action action);

  LumoVex& engine_;
  const arma::mat& basis_;
  const arma::vec& targets_;
  const GramProducts* products_;
  std::optional<SampleSummary> summary_;
  arma::vec basis_targets_;

  ModelState state_;
  double log_ml_ = 0.0;
  arma::vec gamma_;
  RunCounters counters_;
  // Gaussian runs only: the beta that every column of the state's
  // weighted_basis_phi carries, known while the run keeps the two in step
  // (from Start on). It lets UpdateAfterAction keep the matrix after a
  // re-estimate and append the one new column after an addition instead of
  // rebuilding all K x M entries; without it, or at another beta, the
  // matrix is rebuilt whole.
  std::optional<double> weighted_basis_beta_;

  int iteration_ = 0;
  Choice choice_;
  Action action_ = Action::NoAction;
  double delta_ml_ = 0.0;
  bool changed_ = false;  // the iteration's action changed the model
  // The early stop: the evidence's rise over the window, and whether it
  // stalled.
  double rise_ = 0.0;
  bool stalled_ = false;
  // Per iteration: every candidate's gain and action, the added column.
  arma::vec deltas_;
  arma::Col<arma::sword> actions_;
  arma::vec candidate_column_;
  DriftWatch watch_;
  int deferrals_ = 0;  // consecutive terminations deferred since an action
  UndoGuard guard_;
  std::vector<double> trace_;
  bool ended_ = false;
  int status_ = 1;
};

// The engine's public operations act on a caller's state as steps of a run on
// the caller's data: what the operation changes is lent to the run for the
// call and handed back when the call ends, however it ends.
template <typename T>
class Lent {
 public:
  Lent(T& owner, T& run) : owner_(owner), run_(run) {
    run_ = std::move(owner_);
  }
  ~Lent() { owner_ = std::move(run_); }
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;

 private:
  T& owner_;
  T& run_;
};

// A Gaussian run of engine on statistics alone; scales are the working
// columns' lengths on the caller's scale.
void RunOnGram(LumoVex& engine, const GramProducts& products,
               const SampleSummary& summary, const arma::vec& scales,
               const WarmStart* start,
               const Run::Observer* after_iteration = nullptr);

}  // namespace lumo_vex
