// The main loop run one operation at a time through the public members and
// the driver's own choice step. Two things are checked:
// - after every iteration the incrementally maintained Gaussian state agrees
//   with a recomputation from scratch of the same selection;
// - this step-by-step loop takes exactly the decisions Inference takes, prints
//   exactly what it prints, and ends with the same results.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "choice.hpp"
#include "fixtures.hpp"
#include "lumo_vex/lumo_vex.hpp"

namespace lumo_vex {
namespace {

using State = LumoVex::ModelState;

using lumo_vex_test::CapturedStdout;
using lumo_vex_test::EngineSettings;
using lumo_vex_test::MakeEngine;
using lumo_vex_test::NoisySinc;
using lumo_vex_test::Problem;
using lumo_vex_test::RelativeError;

// Two overlapping classes in the plane with an RBF column per sample.
Problem TwoClasses(std::uint64_t seed) {
  const arma::uword n = 60;
  std::mt19937_64 engine(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  arma::mat points(n, 2);
  Problem problem;
  problem.targets.set_size(n);
  for (arma::uword i = 0; i < n; ++i) {
    const double label = i % 2 == 0 ? 1.0 : 0.0;
    problem.targets[i] = label;
    points(i, 0) = normal(engine) + (label > 0 ? 1.0 : -1.0);
    points(i, 1) = normal(engine);
  }
  problem.basis.set_size(n, n);
  for (arma::uword j = 0; j < n; ++j) {
    const arma::rowvec centre = points.row(j);
    problem.basis.col(j) = arma::exp(
        -arma::sum(arma::square(points.each_row() - centre), 1) / 2.0);
  }
  return problem;
}

// The working basis exactly as Inference prepares it.
arma::mat Working(const arma::mat& basis, bool use_bias, arma::vec& scales) {
  const arma::uword K = basis.n_cols + (use_bias ? 1 : 0);
  arma::mat working(basis.n_rows, K);
  working.head_cols(basis.n_cols) = basis;
  if (use_bias) working.col(K - 1).ones();
  scales.set_size(K);
  for (arma::uword j = 0; j < K; ++j) {
    double scale = arma::norm(working.col(j));
    if (scale == 0.0) scale = 1.0;
    working.col(j) /= scale;
    scales[j] = scale;
  }
  return working;
}

// What one iteration of the step-by-step loop did.
struct Step {
  int iteration;
  Action action;  // after alignment checks and noise update
  arma::uword best;
  double delta_ml;
  bool noise_resync;   // MaybeUpdateBeta recomputed everything
  double update_beta;  // beta when UpdateAfterAction ran
};

struct LoopRun {
  arma::mat working;
  arma::vec scales;
  arma::mat basis_targets;
  State state;
  double log_ml = 0.0;
  arma::vec gamma;
  int added = 0, deleted = 0, reestimated = 0, update_count = 0,
      alignment_deferrals = 0;
  std::vector<double> trace;
  std::vector<Step> steps;
  bool stopped = false;
  // Iterations whose small re-estimation would have ended the run had no
  // deletion been on offer.
  int held_by_deletion = 0;
};

// The driver's loop written out from its description, calling the engine's
// operations in the same order. after_step(run, step) runs after each
// iteration, before the stop test.
template <typename AfterStep>
LoopRun RunByOperations(LumoVex& engine, const arma::mat& basis,
                        const arma::vec& targets, AfterStep&& after_step) {
  LoopRun run;
  run.working = Working(basis, engine.use_bias, run.scales);
  run.basis_targets = run.working.t() * targets;
  run.state = engine.Initialize(run.working, arma::vec(run.basis_targets),
                                targets, run.log_ml, run.gamma);
  const arma::uword N = run.working.n_rows;
  const arma::uword K = run.working.n_cols;
  State& state = run.state;
  UndoGuard guard;

  for (int iteration = 0; iteration < engine.iterations; ++iteration) {
    arma::vec deltas(K);
    arma::Col<arma::sword> actions(K);
    const Choice choice = ChooseAction(engine, state, deltas, actions, guard);
    const arma::uword best = choice.best;
    Action action = choice.action;
    double delta_ml = choice.delta_ml;
    const double new_alpha = choice.new_alpha;
    const arma::uword position = choice.position;
    const arma::vec candidate_column = run.working.col(best);
    if (action == Action::Reestimate && choice.has_deletion &&
        std::abs(std::log(new_alpha) - std::log(state.alpha[position])) < 1e-3)
      ++run.held_by_deletion;

    engine.ProcessAlignmentChecks(state, action, best, candidate_column,
                                  run.alignment_deferrals);
    engine.PerformAction(state, action, position, best, new_alpha, run.working,
                         candidate_column, run.added, run.deleted,
                         run.reestimated);
    engine.UpdateAfterAction(state, action, run.working, targets,
                             run.basis_targets, run.log_ml, run.gamma, delta_ml,
                             run.update_count);
    if (engine.likelihood == Likelihood::Bernoulli)
      guard.Record(action, best, delta_ml);
    const int updates_before_noise = run.update_count;
    const double update_beta = state.beta;
    if (engine.likelihood == Likelihood::Gaussian)
      engine.MaybeUpdateBeta(state, run.working, targets, run.basis_targets,
                             run.log_ml, run.gamma, run.update_count, iteration,
                             action);

    if (engine.verbose && iteration % 10 == 0) {
      const auto M = static_cast<unsigned long long>(state.phi.n_cols);
      const double L = run.log_ml / static_cast<double>(N);
      if (engine.likelihood == Likelihood::Gaussian)
        std::printf(
            "Iter %3d: M=%3llu, L=%.6f, gamma=%.2f, s=%.3f, act=%d on %llu (%g)\n",
            iteration, M, L, arma::accu(run.gamma), std::sqrt(1.0 / state.beta),
            static_cast<int>(action), static_cast<unsigned long long>(best),
            delta_ml);
      else
        std::printf(
            "Iter %3d: M=%3llu, L=%.6f, gamma=%.2f, act=%d on %llu (%g)\n",
            iteration, M, L, arma::accu(run.gamma), static_cast<int>(action),
            static_cast<unsigned long long>(best), delta_ml);
    }
    run.trace.push_back(run.log_ml);
    run.steps.push_back(Step{iteration, action, best, delta_ml,
                             run.update_count > updates_before_noise,
                             update_beta});
    after_step(run, run.steps.back());
    if (action == Action::Terminate) {
      if (engine.verbose)
        std::printf("Stopping at iteration %d (max delta log marginal = %g)\n",
                    iteration, delta_ml);
      run.stopped = true;
      break;
    }
  }
  if (engine.verbose) {
    if (!run.stopped)
      std::printf("Reached maximum iterations (%d)\n", engine.iterations);
    std::printf("Action summary: Added %d, Deleted %d, Re-estimated %d\n",
                run.added, run.deleted, run.reestimated);
    if (run.alignment_deferrals > 0)
      std::printf("Alignment deferrals: %d\n", run.alignment_deferrals);
    std::printf("Total of %d log likelihood updates\n", run.update_count);
  }
  return run;
}

LoopRun RunByOperations(LumoVex& engine, const arma::mat& basis,
                        const arma::vec& targets) {
  return RunByOperations(engine, basis, targets,
                         [](const LoopRun&, const Step&) {});
}

double MaxAbs(const arma::mat& a) {
  return a.is_empty() ? 0.0 : arma::abs(a).max();
}

TEST(OperationByOperation,
     GaussianStateMatchesFullRecomputationEveryIteration) {
  const Problem sinc = NoisySinc(7);
  struct Case {
    const char* what;
    bool fixed_noise;
  };
  for (const Case& c : {Case{"noise fixed at its true level", true},
                        Case{"noise re-estimated on its schedule", false}}) {
    SCOPED_TRACE(c.what);
    EngineSettings settings;
    settings.iterations = 500;
    settings.use_bias = true;
    settings.fixed_noise = c.fixed_noise;
    if (c.fixed_noise) settings.noise_std = 0.1;
    LumoVex engine = MakeEngine(settings);
    // The beta the maintained statistics belong to: MaybeUpdateBeta may store
    // a value that moved by less than 1e-6 in log without recomputing; the
    // next post-action update then mixes the two, so the comparison allows
    // for that drift on top of the rounding budget.
    double stats_beta = std::numeric_limits<double>::quiet_NaN();
    int compared = 0;
    bool any_silent_store = false;
    const LoopRun run = RunByOperations(
        engine, sinc.basis, sinc.targets,
        [&](const LoopRun& run, const Step& step) {
          const State& state = run.state;
          if (step.iteration == 0 || step.noise_resync) stats_beta = state.beta;
          if (state.beta != stats_beta) any_silent_store = true;
          const double drift = std::abs(std::log(state.beta / stats_beta));
          SCOPED_TRACE("iteration " + std::to_string(step.iteration) +
                       ", action " +
                       std::to_string(static_cast<int>(step.action)));
          const lumo_vex_test::Selection selection =
              lumo_vex_test::Select(run.working, sinc.targets, state.used);
          ASSERT_TRUE(
              arma::approx_equal(state.phi, selection.phi, "absdiff", 0.0));
          // An addition's basis^T phi_i and the reference's basis^T phi may be
          // summed in different orders by the BLAS.
          EXPECT_LT(RelativeError(state.basis_phi, selection.basis_phi), 1e-14);
          const LumoVex::FullStatisticsResult fresh =
              engine.ComputeFullStatistics(
                  run.working, selection.phi, sinc.targets, state.used,
                  selection.basis_phi, selection.basis_targets, arma::vec(),
                  state.alpha, state.beta);

          // About 1e-8: a hundred rank-one updates, each rounding at the
          // level of machine epsilon times the condition of the posterior
          // precision (the bias alpha is 2^-52), plus the silent beta drift.
          // Measured: below 1e-11 without drift.
          const double tolerance = 1e-8 + 2.0 * drift;
          const double errors[] = {
              RelativeError(state.mu, fresh.mu),
              RelativeError(state.sigma, fresh.sigma),
              RelativeError(run.gamma, fresh.gamma),
              RelativeError(state.weighted_basis_phi, fresh.weighted_basis_phi),
              RelativeError(state.q_in, fresh.q_in),
              // S_k = beta - (explained part): its rounding is relative to
              // beta, not to the small S of a column the model explains.
              MaxAbs(state.s_in - fresh.s_in) / state.beta};
          for (const double error : errors) EXPECT_LT(error, tolerance);
          // The post-action update rebuilds weighted_basis_phi from
          // basis_phi with the beta of that moment, drift or not.
          const bool updated = step.action == Action::Add ||
                               step.action == Action::Reestimate ||
                               step.action == Action::Delete;
          if (updated && !step.noise_resync) {
            EXPECT_TRUE(arma::approx_equal(state.weighted_basis_phi,
                                           step.update_beta * state.basis_phi,
                                           "absdiff", 0.0));
          }

          // Leave-one-out factors. Unselected: s = S and q = Q, so they carry
          // the error of S and Q. Selected: s = alpha S/(alpha - S) and
          // q = alpha Q/(alpha - S) amplify an error dS by alpha^2/(alpha-S)^2
          // and dQ by alpha/(alpha-S); as S approaches alpha (a function the
          // data barely constrains) these become ill-conditioned, so their
          // tolerance is the first-order error bound, with a factor 10 for
          // rounding in the quotient itself.
          const double dS = tolerance * state.beta;
          const double dQ = tolerance * MaxAbs(fresh.q_in);
          arma::vec s_bound(state.s_in.n_elem), q_bound(state.s_in.n_elem);
          s_bound.fill(dS);
          q_bound.fill(dQ);
          for (arma::uword m = 0; m < state.used.n_elem; ++m) {
            const arma::uword k = state.used[m];
            const double a = state.alpha[m];
            const double gap = std::abs(a - fresh.s_in[k]);
            s_bound[k] = 10.0 * (a * a / (gap * gap) * dS +
                                 1e-15 * std::abs(fresh.s_out[k]));
            q_bound[k] =
                10.0 *
                (a / gap * dQ + a * std::abs(fresh.q_in[k]) / (gap * gap) * dS +
                 1e-15 * std::abs(fresh.q_out[k]));
          }
          const arma::vec factor_bound =
              2.0 * arma::abs(fresh.q_out) % q_bound + s_bound +
              arma::square(q_bound);
          EXPECT_TRUE(
              arma::all(arma::abs(state.s_out - fresh.s_out) <= s_bound));
          EXPECT_TRUE(
              arma::all(arma::abs(state.q_out - fresh.q_out) <= q_bound));
          EXPECT_TRUE(arma::all(arma::abs(state.factor - fresh.factor) <=
                                factor_bound));
          EXPECT_TRUE(arma::approx_equal(
              state.factor, arma::square(state.q_out) - state.s_out, "absdiff",
              0.0));
          ++compared;
        });
    EXPECT_TRUE(run.stopped);
    EXPECT_GT(run.added, 3);
    EXPECT_GT(run.reestimated, 3);
    EXPECT_GT(run.deleted, 0);
    EXPECT_EQ(compared, static_cast<int>(run.steps.size()));
    if (c.fixed_noise) {
      EXPECT_FALSE(any_silent_store);
    }
  }
}

// With the noise fixed, log_ml is nothing but the initial value plus the
// predicted gains of every action; at the end it must still be the evidence
// of the final model.
TEST(OperationByOperation, RunningLogMarginalLikelihoodMatchesRecomputation) {
  const Problem sinc = NoisySinc(11);
  EngineSettings settings;
  settings.iterations = 500;
  settings.use_bias = true;
  settings.fixed_noise = true;
  settings.noise_std = 0.1;
  LumoVex engine = MakeEngine(settings);
  const LoopRun run = RunByOperations(engine, sinc.basis, sinc.targets);
  ASSERT_TRUE(run.stopped);
  const lumo_vex_test::Selection selection =
      lumo_vex_test::Select(run.working, sinc.targets, run.state.used);
  const double exact =
      engine
          .ComputeFullStatistics(run.working, selection.phi, sinc.targets,
                                 run.state.used, selection.basis_phi,
                                 selection.basis_targets, arma::vec(),
                                 run.state.alpha, run.state.beta)
          .log_ml;
  // The same value from the determinant lemma, independent of the engine's
  // formula: log|C| = log|H| - N log beta - sum log alpha and
  // t^T C^-1 t = beta t^T t - beta^2 t^T Phi Sigma Phi^T t.
  const double beta = run.state.beta;
  const arma::mat& phi = selection.phi;
  const arma::mat H = beta * phi.t() * phi + arma::diagmat(run.state.alpha);
  double log_det_h = 0.0, sign = 0.0;
  arma::log_det(log_det_h, sign, H);
  const arma::vec projected = phi.t() * sinc.targets;
  const double quadratic =
      beta * arma::dot(sinc.targets, sinc.targets) -
      beta * beta * arma::dot(projected, arma::solve(H, projected));
  const double N = static_cast<double>(sinc.targets.n_elem);
  const double dense =
      -0.5 * (log_det_h - N * std::log(beta) -
              arma::accu(arma::log(run.state.alpha)) + quadratic);
  // Relative 1e-10: the running sum adds a hundred predicted gains, each
  // exact to the rounding of the factors it came from (measured: 2e-14).
  EXPECT_NEAR(run.log_ml, exact, 1e-10 * std::abs(exact));
  EXPECT_NEAR(run.log_ml, dense, 1e-10 * std::abs(exact));
  EXPECT_NEAR(exact, dense, 1e-10 * std::abs(exact));
}

// Inference against the loop above: same decisions in every iteration (the
// trace and the verbose transcript pin them), same results, for both
// likelihoods and every combination of the two priority switches. The
// problems are chosen so that the rarer branches of the loop happen at least
// once: a deferred termination, an alignment deferral and a small
// re-estimation that a pending deletion keeps from ending the run.
TEST(OperationByOperation, InferenceTakesTheSameDecisions) {
  const Problem sinc = NoisySinc(2);
  const Problem sinc_aligning = NoisySinc(3);
  const Problem classes = TwoClasses(5);
  Problem random;
  random.basis = lumo_vex_test::UnitColumnBasis(40, 30, 146);
  random.targets =
      lumo_vex_test::GaussianTargets(random.basis, arma::uvec{1, 4, 9, 13},
                                     arma::vec{1.0, -0.7, 0.5, 0.3}, 0.3, 1146);
  struct Case {
    const char* what;
    const Problem* problem;
    Likelihood likelihood;
    bool use_bias, prioritize_addition, prioritize_deletion;
    int iterations;
    Action rare;  // NoAction: nothing in particular
    bool held;    // expects a termination held back by a deletion
  };
  const Likelihood gaussian = Likelihood::Gaussian;
  const Likelihood bernoulli = Likelihood::Bernoulli;
  const Action none = Action::NoAction;
  const Case cases[] = {
      {"Gaussian, deletion first (defaults)", &sinc, gaussian, true, false,
       true, 500, Action::NoiseOnly, false},
      {"Gaussian, addition first", &sinc_aligning, gaussian, true, true, false,
       500, Action::AlignmentSkip, false},
      {"Gaussian, both first", &sinc, gaussian, true, true, true, 500, none,
       false},
      {"Gaussian, no priority", &sinc, gaussian, true, false, false, 500, none,
       false},
      {"Gaussian, no priority, no bias", &random, gaussian, false, false, false,
       500, none, true},
      {"Gaussian, limit reached", &sinc, gaussian, true, false, true, 25, none,
       false},
      {"Bernoulli, deletion first", &classes, bernoulli, true, false, true, 300,
       none, false},
      {"Bernoulli, addition first", &classes, bernoulli, true, true, false, 300,
       none, false},
      {"Bernoulli, no priority, no bias", &classes, bernoulli, false, false,
       false, 300, none, false},
  };
  std::vector<std::vector<double>> sinc_traces;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Problem& problem = *c.problem;
    EngineSettings settings;
    settings.likelihood = c.likelihood;
    settings.iterations = c.iterations;
    settings.use_bias = c.use_bias;
    settings.verbose = true;
    settings.prioritize_addition = c.prioritize_addition;
    settings.prioritize_deletion = c.prioritize_deletion;
    LumoVex engine = MakeEngine(settings);
    LoopRun run;
    const std::string expected_output = CapturedStdout(
        [&] { run = RunByOperations(engine, problem.basis, problem.targets); });
    const std::string output = CapturedStdout(
        [&] { engine.Inference(problem.basis, problem.targets); });

    EXPECT_EQ(output, expected_output);
    EXPECT_THAT(output, testing::StartsWith("Initial basis function(s): "));
    EXPECT_EQ(engine.n_iter, static_cast<int>(run.steps.size()));
    EXPECT_EQ(engine.status, run.stopped ? 0 : 1);
    EXPECT_EQ(c.iterations == 25, !run.stopped);
    bool rare_seen = c.rare == none;
    for (const Step& step : run.steps) rare_seen |= step.action == c.rare;
    EXPECT_TRUE(rare_seen) << "the problem no longer exercises action "
                           << static_cast<int>(c.rare);
    if (c.held) {
      EXPECT_GT(run.held_by_deletion, 0) << "no longer exercised";
    }

    ASSERT_EQ(engine.log_marginal_likelihood_trace.n_elem, run.trace.size());
    // The same operations in the same order: identical to the last bit but
    // for BLAS summation order.
    for (arma::uword i = 0; i < run.trace.size(); ++i)
      EXPECT_NEAR(engine.log_marginal_likelihood_trace[i], run.trace[i],
                  1e-12 * std::abs(run.trace[i]));

    const arma::uvec order = arma::sort_index(run.state.used);
    const arma::uvec relevant = run.state.used.elem(order);
    ASSERT_TRUE(arma::all(engine.relevant_idx == relevant));
    const arma::vec selected_scales = run.scales.elem(relevant);
    EXPECT_TRUE(arma::approx_equal(engine.mean,
                                   run.state.mu.elem(order) / selected_scales,
                                   "reldiff", 1e-12));
    // How alpha is mapped back to the caller's scale is pinned in
    // driver_test.cpp; here only its order and the selection matter.
    EXPECT_EQ(engine.alpha.n_elem, relevant.n_elem);
    EXPECT_TRUE(arma::approx_equal(engine.covariance,
                                   run.state.sigma.submat(order, order) /
                                       (selected_scales * selected_scales.t()),
                                   "reldiff", 1e-12));
    if (c.likelihood == gaussian) {
      EXPECT_DOUBLE_EQ(engine.beta, run.state.beta);
      if (c.problem == &sinc && c.iterations == 500)
        sinc_traces.push_back(run.trace);
    } else {
      EXPECT_TRUE(std::isnan(engine.beta));
    }
  }
  // The switches must have mattered, or the cases above prove little.
  ASSERT_EQ(sinc_traces.size(), 3u);
  EXPECT_NE(sinc_traces[0], sinc_traces[1]);
  EXPECT_NE(sinc_traces[0], sinc_traces[2]);
}

}  // namespace
}  // namespace lumo_vex
