// The main loop driven one iteration at a time through the run object's own
// steps, which Inference runs too. Two things are checked:
// - after every iteration the incrementally maintained Gaussian state agrees
//   with a recomputation from scratch of the same selection;
// - Inference is that same sequence of iterations: it takes the same
//   decisions, prints the same lines and ends with the same results, and the
//   problems reach the loop's rarer branches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "lumo_vex/lumo_vex.hpp"
#include "run.hpp"
#include "working_basis.hpp"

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

// What one iteration did.
struct Step {
  int iteration;
  Action action;  // after alignment checks, drift check and noise update
  arma::uword best;
  double delta_ml;
  bool noise_resync;   // the noise estimate recomputed everything
  double update_beta;  // beta when UpdateAfterAction ran
};

struct LoopRun {
  arma::mat working;
  arma::vec scales;
  State state;
  double log_ml = 0.0;
  arma::vec gamma;
  RunCounters counters;
  std::vector<double> trace;
  std::vector<Step> steps;
  bool stopped = false;
  int status = 0;
  // Iterations whose small re-estimation would have ended the run had no
  // deletion been on offer.
  int held_by_deletion = 0;
};

// A run on the working basis Inference prepares, one iteration at a time;
// after_step(loop, run, step) sees the run after each iteration.
template <typename AfterStep>
LoopRun RunByIterations(LumoVex& engine, const arma::mat& basis,
                        const arma::vec& targets, AfterStep&& after_step) {
  LoopRun loop;
  loop.working = UnitColumns(basis, engine.use_bias, loop.scales);
  Run run(engine, loop.working, targets);
  run.Start();
  while (run.Due()) {
    const int iteration = run.iteration();
    // Only the noise estimate changes beta, after the action.
    const double beta_before = run.state().beta;
    const arma::vec alpha_before = run.state().alpha;
    run.Iterate();
    const Choice& choice = run.choice();
    if (choice.action == Action::Reestimate && choice.has_deletion &&
        std::abs(std::log(choice.new_alpha) -
                 std::log(alpha_before[choice.position])) < 1e-3)
      ++loop.held_by_deletion;
    // The noise estimate recomputes when log beta moves by more than 1e-6.
    const double beta_after = run.state().beta;
    const bool resync =
        beta_after != beta_before &&
        std::abs(std::log(beta_after) - std::log(beta_before)) > 1e-6;
    loop.steps.push_back(Step{iteration, run.action(), choice.best,
                              run.delta_ml(), resync, beta_before});
    after_step(loop, run, loop.steps.back());
  }
  loop.state = run.state();
  loop.log_ml = run.log_ml();
  loop.gamma = run.gamma();
  loop.counters = run.counters();
  loop.trace = run.trace();
  loop.stopped = run.ended();
  loop.status = run.status();
  run.Finish(loop.scales);
  std::fflush(stdout);
  return loop;
}

LoopRun RunByIterations(LumoVex& engine, const arma::mat& basis,
                        const arma::vec& targets) {
  return RunByIterations(engine, basis, targets,
                         [](const LoopRun&, const Run&, const Step&) {});
}

double MaxAbs(const arma::mat& a) {
  return a.is_empty() ? 0.0 : arma::abs(a).max();
}

TEST(IterationByIteration,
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
    const LoopRun loop = RunByIterations(
        engine, sinc.basis, sinc.targets,
        [&](const LoopRun& loop, const lumo_vex::Run& run, const Step& step) {
          const State& state = run.state();
          if (step.iteration == 0 || step.noise_resync) stats_beta = state.beta;
          if (state.beta != stats_beta) any_silent_store = true;
          const double drift = std::abs(std::log(state.beta / stats_beta));
          SCOPED_TRACE("iteration " + std::to_string(step.iteration) +
                       ", action " +
                       std::to_string(static_cast<int>(step.action)));
          const lumo_vex_test::Selection selection =
              lumo_vex_test::Select(loop.working, sinc.targets, state.used);
          ASSERT_TRUE(
              arma::approx_equal(state.phi, selection.phi, "absdiff", 0.0));
          // An addition's basis^T phi_i and the reference's basis^T phi may be
          // summed in different orders by the BLAS.
          EXPECT_LT(RelativeError(state.basis_phi, selection.basis_phi), 1e-14);
          const LumoVex::FullStatisticsResult fresh =
              engine.ComputeFullStatistics(
                  loop.working, selection.phi, sinc.targets, state.used,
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
              RelativeError(run.gamma(), fresh.gamma),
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
    EXPECT_TRUE(loop.stopped);
    EXPECT_GT(loop.counters.added, 3);
    EXPECT_GT(loop.counters.reestimated, 3);
    EXPECT_GT(loop.counters.deleted, 0);
    EXPECT_EQ(compared, static_cast<int>(loop.steps.size()));
    if (c.fixed_noise) {
      EXPECT_FALSE(any_silent_store);
    }
  }
}

// With the noise fixed, log_ml is nothing but the initial value plus the
// predicted gains of every action; at the end it must still be the evidence
// of the final model.
TEST(IterationByIteration, RunningLogMarginalLikelihoodMatchesRecomputation) {
  const Problem sinc = NoisySinc(11);
  EngineSettings settings;
  settings.iterations = 500;
  settings.use_bias = true;
  settings.fixed_noise = true;
  settings.noise_std = 0.1;
  LumoVex engine = MakeEngine(settings);
  const LoopRun run = RunByIterations(engine, sinc.basis, sinc.targets);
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

// Inference against the run stepped above: same decisions in every iteration
// (the trace and the verbose transcript pin them), same results to the bit,
// for both likelihoods and every combination of the two priority switches. The
// problems are chosen so that the rarer branches of the loop happen at least
// once: a deferred termination, an alignment deferral and a small
// re-estimation that a pending deletion keeps from ending the run.
TEST(IterationByIteration, InferenceTakesTheSameDecisions) {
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
        [&] { run = RunByIterations(engine, problem.basis, problem.targets); });
    const lumo_vex_test::Results expected = lumo_vex_test::Snapshot(engine);
    const std::string output = CapturedStdout(
        [&] { engine.Inference(problem.basis, problem.targets); });

    EXPECT_EQ(output, expected_output);
    lumo_vex_test::ExpectSameResults(lumo_vex_test::Snapshot(engine), expected);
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
