// Re-estimation of the Gaussian noise precision: when it runs, what it
// estimates, and how it keeps a run from stopping while beta still moves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "fixtures.hpp"
#include "lumo_vex/lumo_vex.hpp"

namespace lumo_vex {
namespace {

using State = LumoVex::ModelState;
using lumo_vex_test::CapturedStdout;
using lumo_vex_test::DenseState;
using lumo_vex_test::EngineSettings;
using lumo_vex_test::MakeEngine;
using lumo_vex_test::RelativeError;
using testing::HasSubstr;
using testing::ThrowsMessage;

// A three-function model whose beta (400) is far from what the data say
// (the targets carry noise of standard deviation 0.2, beta about 25).
struct Setting {
  arma::mat basis = lumo_vex_test::UnitColumnBasis(40, 12, 51);
  arma::vec targets = lumo_vex_test::GaussianTargets(
      basis, arma::uvec{0, 3, 5}, arma::vec{1.5, -1.0, 0.8}, 0.2, 52);
  arma::mat basis_targets = basis.t() * targets;
  arma::uvec used = {3, 0, 5};
  arma::vec alpha = {2.0, 1.5, 0.7};

  // The exact posterior of this selection at noise precision beta.
  State Model(double beta, arma::vec& gamma, double& log_ml) const {
    return DenseState(basis, targets, used, alpha, beta, gamma, log_ml);
  }
};

// (N - sum gamma) / ||t - Phi mu||^2, capped at a millionth of the targets'
// sample variance, written out independently.
double Estimate(const State& state, const arma::vec& gamma,
                const arma::vec& targets) {
  const double n = static_cast<double>(targets.n_elem);
  const arma::vec residual = targets - state.phi * state.mu;
  const double ratio = (n - arma::accu(gamma)) / arma::dot(residual, residual);
  const double mean = arma::accu(targets) / n;
  const double variance = arma::accu(arma::square(targets - mean)) / (n - 1.0);
  return std::min(ratio, 1e6 / variance);
}

bool Same(const State& a, const State& b) {
  return a.beta == b.beta && arma::approx_equal(a.mu, b.mu, "absdiff", 0.0) &&
         arma::approx_equal(a.sigma, b.sigma, "absdiff", 0.0) &&
         arma::approx_equal(a.s_in, b.s_in, "absdiff", 0.0) &&
         arma::approx_equal(a.q_in, b.q_in, "absdiff", 0.0) &&
         arma::approx_equal(a.factor, b.factor, "absdiff", 0.0) &&
         arma::approx_equal(a.weighted_basis_phi, b.weighted_basis_phi,
                            "absdiff", 0.0);
}

// Every iteration up to 9, then every fifth (14, 19, ...), and any
// iteration the driver wants to end; each run re-estimates beta and
// recomputes the whole model with it.
TEST(NoiseUpdate, RunsOnItsScheduleAndRecomputesEverything) {
  const Setting setting;
  arma::vec gamma;
  double log_ml = 0.0;
  const State state = setting.Model(400.0, gamma, log_ml);
  const double estimate = Estimate(state, gamma, setting.targets);
  ASSERT_GT(std::abs(std::log(estimate / 400.0)), 1.0);
  arma::vec fresh_gamma;
  double fresh_log_ml = 0.0;
  const State fresh = setting.Model(estimate, fresh_gamma, fresh_log_ml);

  for (const bool verbose : {false, true}) {
    EngineSettings settings;
    settings.verbose = verbose;
    LumoVex engine = MakeEngine(settings);
    for (int iteration = 0; iteration < 36; ++iteration) {
      for (const Action action : {Action::Add, Action::Terminate}) {
        SCOPED_TRACE("iteration " + std::to_string(iteration) + ", action " +
                     std::to_string(static_cast<int>(action)) +
                     (verbose ? ", verbose" : ""));
        const bool scheduled = action == Action::Terminate || iteration <= 9 ||
                               iteration == 14 || iteration == 19 ||
                               iteration == 24 || iteration == 29 ||
                               iteration == 34;
        State after = state;
        arma::vec gamma_after = gamma;
        double log_ml_after = log_ml;
        int update_count = 5;
        Action action_after = action;
        const std::string output = CapturedStdout([&] {
          engine.MaybeUpdateBeta(
              after, setting.basis, setting.targets, setting.basis_targets,
              log_ml_after, gamma_after, update_count, iteration, action_after);
        });
        if (!scheduled) {
          EXPECT_TRUE(Same(after, state));
          EXPECT_EQ(update_count, 5);
          EXPECT_EQ(log_ml_after, log_ml);
          EXPECT_EQ(action_after, action);
          EXPECT_EQ(output, "");
          continue;
        }
        EXPECT_NEAR(after.beta, estimate, 1e-12 * estimate);
        EXPECT_EQ(update_count, 6);
        // 1e-9: the reference inverts the 40 x 40 marginal covariance.
        EXPECT_NEAR(log_ml_after, fresh_log_ml, 1e-9 * std::abs(fresh_log_ml));
        EXPECT_LT(RelativeError(gamma_after, fresh_gamma), 1e-9);
        EXPECT_LT(RelativeError(after.mu, fresh.mu), 1e-9);
        EXPECT_LT(RelativeError(after.sigma, fresh.sigma), 1e-9);
        EXPECT_LT(RelativeError(after.s_in, fresh.s_in), 1e-9);
        EXPECT_LT(RelativeError(after.q_in, fresh.q_in), 1e-9);
        EXPECT_LT(RelativeError(after.factor, fresh.factor), 1e-9);
        EXPECT_LT(
            RelativeError(after.weighted_basis_phi, fresh.weighted_basis_phi),
            1e-12);
        const bool deferred = action == Action::Terminate;
        EXPECT_EQ(action_after, deferred ? Action::NoiseOnly : action);
        EXPECT_EQ(output, deferred && verbose
                              ? "Noise update (termination deferred)\n"
                              : "");
      }
    }
  }
}

// A new estimate within 1e-6 in log of the old one is stored, but nothing is
// recomputed and a termination stands; just beyond, everything is redone.
TEST(NoiseUpdate, SmallMovesOnlyStoreBeta) {
  const Setting setting;
  arma::vec gamma;
  double log_ml = 0.0;
  State start = setting.Model(25.0, gamma, log_ml);
  // The estimate depends on mu and gamma only, not on the stored beta.
  const double estimate = Estimate(start, gamma, setting.targets);
  EngineSettings settings;
  settings.verbose = true;
  LumoVex engine = MakeEngine(settings);
  struct Case {
    double log_offset;
    bool recomputed;
  };
  for (const Case& c : {Case{5e-7, false}, Case{-9e-7, false}, Case{2e-6, true},
                        Case{-2e-6, true}}) {
    SCOPED_TRACE(c.log_offset);
    State state = start;
    state.beta = estimate * std::exp(c.log_offset);
    const State before = state;
    arma::vec gamma_after = gamma;
    double log_ml_after = log_ml;
    int update_count = 0;
    Action action = Action::Terminate;
    const std::string output = CapturedStdout([&] {
      engine.MaybeUpdateBeta(state, setting.basis, setting.targets,
                             setting.basis_targets, log_ml_after, gamma_after,
                             update_count, 40, action);
    });
    EXPECT_NEAR(state.beta, estimate, 1e-12 * estimate);
    EXPECT_EQ(update_count, c.recomputed ? 1 : 0);
    EXPECT_EQ(action, c.recomputed ? Action::NoiseOnly : Action::Terminate);
    EXPECT_EQ(output,
              c.recomputed ? "Noise update (termination deferred)\n" : "");
    if (!c.recomputed) {
      state.beta = before.beta;
      EXPECT_TRUE(Same(state, before));
      EXPECT_EQ(log_ml_after, log_ml);
    }
  }
}

TEST(NoiseUpdate, FailedRecomputationKeepsTheModel) {
  // A negative alpha makes the precision indefinite at the new beta: the
  // recomputation fails in its factorisation, beta has been replaced and
  // everything else is as it was.
  const Setting setting;
  arma::vec gamma;
  double log_ml = 0.0;
  State state = setting.Model(400.0, gamma, log_ml);
  state.alpha(1) = -1e9;
  const State before = state;
  LumoVex engine = MakeEngine();
  int update_count = 0;
  Action action = Action::Reestimate;
  EXPECT_THAT(
      [&] {
        engine.MaybeUpdateBeta(state, setting.basis, setting.targets,
                               setting.basis_targets, log_ml, gamma,
                               update_count, 3, action);
      },
      ThrowsMessage<std::runtime_error>(
          HasSubstr("chol(): decomposition failed")));
  EXPECT_NE(state.beta, before.beta);
  state.beta = before.beta;
  EXPECT_TRUE(Same(state, before));
  EXPECT_EQ(update_count, 0);
}

TEST(NoiseUpdate, EstimateIsCappedByTheTargetVariance) {
  struct Case {
    const char* what;
    arma::mat basis;
    arma::vec targets;
    double alpha, beta;
    double expected;
  };
  const arma::mat basis = lumo_vex_test::UnitColumnBasis(30, 3, 61);
  const arma::vec exact = 3.0 * basis.col(0);
  const double n = 30.0;
  const double variance =
      arma::accu(arma::square(exact - arma::accu(exact) / n)) / (n - 1.0);
  const Case cases[] = {
      // A nearly flat prior on a column that is the targets: the residual
      // all but vanishes and only the cap keeps beta finite.
      {"targets fitted exactly", basis, exact, 1e-8, 100.0, 1e6 / variance},
      // One sample: variance 0, no cap. H = 2, mu = 1, gamma = 1/2,
      // residual 1, so beta = (1 - 1/2) / 1.
      {"one sample", arma::mat(1, 1, arma::fill::ones), arma::vec{2.0}, 1.0,
       1.0, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    arma::vec gamma;
    double log_ml = 0.0;
    State state = DenseState(c.basis, c.targets, arma::uvec{0},
                             arma::vec{c.alpha}, c.beta, gamma, log_ml);
    LumoVex engine = MakeEngine();
    int update_count = 0;
    Action action = Action::Add;
    engine.MaybeUpdateBeta(state, c.basis, c.targets,
                           arma::mat(c.basis.t() * c.targets), log_ml, gamma,
                           update_count, 3, action);
    EXPECT_NEAR(state.beta, c.expected, 1e-12 * c.expected);
    EXPECT_EQ(update_count, 1);
  }
}

TEST(NoiseUpdate, FixedNoiseChangesNothing) {
  const Setting setting;
  arma::vec gamma;
  double log_ml = 0.0;
  const State state = setting.Model(400.0, gamma, log_ml);
  EngineSettings settings;
  settings.iterations = 100;
  settings.verbose = true;
  settings.fixed_noise = true;
  settings.noise_std = 0.05;
  LumoVex engine = MakeEngine(settings);
  for (const int iteration : {0, 9, 14, 40}) {
    for (const Action action : {Action::Add, Action::Terminate}) {
      State after = state;
      arma::vec gamma_after = gamma;
      double log_ml_after = log_ml;
      int update_count = 0;
      Action action_after = action;
      EXPECT_EQ(CapturedStdout([&] {
                  engine.MaybeUpdateBeta(after, setting.basis, setting.targets,
                                         setting.basis_targets, log_ml_after,
                                         gamma_after, update_count, iteration,
                                         action_after);
                }),
                "");
      EXPECT_TRUE(Same(after, state));
      EXPECT_EQ(log_ml_after, log_ml);
      EXPECT_EQ(update_count, 0);
      EXPECT_EQ(action_after, action);
    }
  }
  // End to end: the noise level given is the one returned, and no
  // termination is ever deferred.
  EXPECT_THAT(
      CapturedStdout([&] { engine.Inference(setting.basis, setting.targets); }),
      testing::Not(HasSubstr("Noise update")));
  EXPECT_EQ(engine.status, 0);
  EXPECT_EQ(engine.beta, 1.0 / (0.05 * 0.05));
}

TEST(NoiseUpdate, RejectsBernoulli) {
  const Setting setting;
  EngineSettings settings;
  settings.likelihood = Likelihood::Bernoulli;
  settings.verbose = true;
  LumoVex engine = MakeEngine(settings);
  State state;
  state.beta = std::numeric_limits<double>::quiet_NaN();
  arma::vec gamma;
  double log_ml = 1.5;
  int update_count = 0;
  Action action = Action::Terminate;
  EXPECT_THAT(
      [&] {
        engine.MaybeUpdateBeta(state, setting.basis, setting.targets,
                               setting.basis_targets, log_ml, gamma,
                               update_count, 0, action);
      },
      ThrowsMessage<std::logic_error>(testing::StrEq(
          "MaybeUpdateBeta called for non-Gaussian likelihood")));
  EXPECT_TRUE(std::isnan(state.beta));
  EXPECT_EQ(action, Action::Terminate);
  EXPECT_EQ(update_count, 0);
  EXPECT_EQ(log_ml, 1.5);
}

}  // namespace
}  // namespace lumo_vex
