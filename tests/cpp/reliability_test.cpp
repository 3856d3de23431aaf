// A failed Inference must leave the results of the last successful one
// exactly as they were, and the object must work normally afterwards. Each
// test below makes one kind of failure happen after a good run and compares
// every result member bit for bit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "fixtures.hpp"
#include "lumo_vex/lumo_vex.hpp"

namespace lumo_vex {
namespace {

using lumo_vex_test::EngineSettings;
using lumo_vex_test::ExpectSameResults;
using lumo_vex_test::MakeEngine;
using lumo_vex_test::Problem;
using lumo_vex_test::Results;
using lumo_vex_test::Snapshot;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// 30 x 8 standard normal basis. Gaussian targets depend on columns 1 and 4
// plus a little noise; Bernoulli labels are the sign of the same signal.
Problem SeededProblem(Likelihood likelihood, std::uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  Problem problem{arma::mat(30, 8), arma::vec(30)};
  for (double& value : problem.basis) value = normal(engine);
  for (arma::uword n = 0; n < 30; ++n) {
    const double signal =
        2.0 * problem.basis(n, 1) - problem.basis(n, 4) + 0.1 * normal(engine);
    problem.targets[n] = likelihood == Likelihood::Gaussian
                             ? signal
                             : static_cast<double>(signal > 0.0);
  }
  return problem;
}

// Good run, then the failing call (which must throw Error with message),
// then: the results are those of the good run, and a further good run gives
// what a fresh object with the same settings gives. `spoil` and `restore`
// change public settings around the failing call for the failure kinds that
// only settings can cause.
template <typename Error>
void ExpectFailureKeepsResults(
    LumoVex engine, const Problem& good, const Problem& bad,
    const std::string& message,
    const std::function<void(LumoVex&)>& spoil = [](LumoVex&) {},
    const std::function<void(LumoVex&)>& restore = [](LumoVex&) {}) {
  LumoVex fresh = engine;
  engine.Inference(good.basis, good.targets);
  const Results before = Snapshot(engine);
  ASSERT_FALSE(before.relevant_idx.is_empty());

  spoil(engine);
  EXPECT_THAT([&] { engine.Inference(bad.basis, bad.targets); },
              ThrowsMessage<Error>(HasSubstr(message)));
  ExpectSameResults(Snapshot(engine), before);

  restore(engine);
  engine.Inference(good.basis, good.targets);
  fresh.Inference(good.basis, good.targets);
  ExpectSameResults(Snapshot(engine), Snapshot(fresh));
}

TEST(FailedRun, NoiseSettingsKeepEarlierResults) {
  // The settings are plain public members, so a C++ caller can change them
  // between runs; the check at the start of the next run must then fail
  // without touching what the previous run left.
  const Problem good = SeededProblem(Likelihood::Gaussian, 11);
  struct Case {
    std::optional<double> noise_std;
    bool fixed_noise;
    const char* message;
  };
  for (const Case& c :
       {Case{0.0, false, "Error: noise_std must be positive"},
        Case{-1.0, true, "Error: noise_std must be positive"},
        Case{std::nullopt, true,
             "Error: noise_std must be set when fixed_noise is true"}}) {
    SCOPED_TRACE(c.message);
    ExpectFailureKeepsResults<std::invalid_argument>(
        MakeEngine(), good, good, c.message,
        [&](LumoVex& engine) {
          engine.noise_std = c.noise_std;
          engine.fixed_noise = c.fixed_noise;
        },
        [](LumoVex& engine) {
          engine.noise_std = std::nullopt;
          engine.fixed_noise = false;
        });
  }
}

TEST(FailedRun, NoRelevantInitialFunctionKeepsEarlierResults) {
  // With the noise fixed at 1 (beta = 1) a unit column is relevant only when
  // its inner product with the targets exceeds 1 in magnitude; shrinking the
  // targets a thousandfold leaves every column below that.
  const Problem good = SeededProblem(Likelihood::Gaussian, 12);
  Problem bad = good;
  bad.targets *= 1e-3;
  EngineSettings settings;
  settings.fixed_noise = true;
  settings.noise_std = 1.0;
  ExpectFailureKeepsResults<std::runtime_error>(
      MakeEngine(settings), good, bad,
      "Error: no relevant basis function at initialization");
}

TEST(FailedRun, FailureInTheLoopKeepsEarlierResults) {
  // A failure from the middle of the main loop, with a model state already
  // updated in place: here the iteration hook's, as any operation's would be.
  // (One sample with noise_std 1e-6 used to fail in a factorisation after
  // acting on a NaN gain; no unconfirmed gain is acted on any more.)
  const Problem good = SeededProblem(Likelihood::Gaussian, 13);
  EngineSettings settings;
  settings.noise_std = 1e-6;
  LumoVex engine = MakeEngine(settings);
  ExpectFailureKeepsResults<std::runtime_error>(
      engine, good, good, "failed in iteration 3",
      [](LumoVex& engine) {
        engine.iteration_hook = [](const IterationReport& report) {
          if (report.iteration == 3)
            throw std::runtime_error("failed in iteration 3");
        };
      },
      [](LumoVex& engine) { engine.iteration_hook = nullptr; });
}

TEST(FailedRun, SizeMismatchKeepsEarlierResults) {
  for (const Likelihood likelihood :
       {Likelihood::Gaussian, Likelihood::Bernoulli}) {
    SCOPED_TRACE(static_cast<int>(likelihood));
    const Problem good = SeededProblem(likelihood, 14);
    Problem bad = good;
    bad.targets.shed_row(0);
    EngineSettings settings;
    settings.likelihood = likelihood;
    settings.use_bias = true;
    ExpectFailureKeepsResults<std::logic_error>(
        MakeEngine(settings), good, bad, "incompatible matrix dimensions");
  }
}

TEST(FailedRun, LateFailuresKeepEarlierResults) {
  // Two failures that come after initialisation has built a whole model
  // state: the trace buffer of a negative budget, and the Bernoulli starting
  // weights of a column that is NaN throughout (no least-squares solution).
  const Problem good = SeededProblem(Likelihood::Bernoulli, 15);
  EngineSettings bernoulli;
  bernoulli.likelihood = Likelihood::Bernoulli;
  ExpectFailureKeepsResults<std::logic_error>(
      MakeEngine(bernoulli), good, good, "requested size is too large",
      [](LumoVex& engine) { engine.iterations = -1; },
      [](LumoVex& engine) { engine.iterations = 1000; });

  Problem nan_basis = good;
  nan_basis.basis.fill(std::numeric_limits<double>::quiet_NaN());
  ExpectFailureKeepsResults<std::runtime_error>(
      MakeEngine(bernoulli), good, nan_basis, "solve(): solution not found");
}

TEST(FailedRun, FreshObjectStaysEmpty) {
  EngineSettings settings;
  settings.fixed_noise = true;
  LumoVex engine = MakeEngine(settings);
  const Problem good = SeededProblem(Likelihood::Gaussian, 16);
  EXPECT_THROW(engine.Inference(good.basis, good.targets),
               std::invalid_argument);
  EXPECT_EQ(engine.relevant_idx.n_elem, 0u);
  EXPECT_EQ(engine.mean.n_elem, 0u);
  EXPECT_EQ(engine.covariance.n_elem, 0u);
  EXPECT_EQ(engine.alpha.n_elem, 0u);
  EXPECT_EQ(engine.log_marginal_likelihood_trace.n_elem, 0u);
}

}  // namespace
}  // namespace lumo_vex
