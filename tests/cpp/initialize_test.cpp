// Initialize: the noise precision and its setting errors, the choice of the
// first basis function, its alpha, the progress lines and the state it
// hands to the driver, checked against values worked out here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "lumo_vex/lumo_vex.hpp"

namespace lumo_vex {
namespace {

using lumo_vex_test::CapturedStdout;
using lumo_vex_test::EngineSettings;
using lumo_vex_test::kHalfLog2Pi;
using lumo_vex_test::kNaN;
using lumo_vex_test::MakeEngine;
using lumo_vex_test::RelativelyNear;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

struct Initialised {
  LumoVex::ModelState state;
  double log_ml = kNaN;
  arma::vec gamma;
};

// Calls Initialize the way the driver does: basis_targets = basis^T targets.
Initialised RunInitialize(const EngineSettings& settings,
                          const arma::mat& basis, const arma::vec& targets) {
  LumoVex engine = MakeEngine(settings);
  Initialised out;
  out.state = engine.Initialize(basis, basis.t() * targets, targets, out.log_ml,
                                out.gamma);
  return out;
}

// The driver appends the bias as a last column of ones, scaled to unit length.
arma::mat WithBias(const arma::mat& basis) {
  const double n = static_cast<double>(basis.n_rows);
  return arma::join_rows(basis, arma::ones(basis.n_rows) / std::sqrt(n));
}

// Logit of the softened label the starting weights are fitted to.
double StartingLogit(double label) {
  const double p = (0.9 * (2.0 * label - 1.0) + 1.0) * 0.5;
  return std::log(p / (1.0 - p));
}

TEST(InitializeNoise, BetaFollowsTheSettings) {
  const arma::vec spread_targets =
      lumo_vex_test::UniformVector(25, -3.0, 5.0, 101);
  const double mean = arma::accu(spread_targets) / 25.0;
  const double s =
      std::sqrt(arma::accu(arma::square(spread_targets - mean)) / 24.0);
  const double floored = 1.0 / (1e-7 * 1e-7);  // s = 1e-6, noise 1e-7
  const arma::vec labels = {1.0, 0.0, 0.0, 1.0, 1.0};

  struct Case {
    const char* what;
    Likelihood likelihood;
    bool fixed;
    std::optional<double> noise;
    arma::vec targets;
    double beta;  // NaN: expect a NaN
  };
  const Case cases[] = {
      {"spread of the targets", Likelihood::Gaussian, false, std::nullopt,
       spread_targets, 1.0 / (0.01 * s * s)},
      {"single target", Likelihood::Gaussian, false, std::nullopt,
       arma::vec{2.5}, floored},
      {"constant targets", Likelihood::Gaussian, false, std::nullopt,
       arma::vec{3.0, 3.0, 3.0, 3.0}, floored},
      {"spread below the floor", Likelihood::Gaussian, false, std::nullopt,
       arma::vec{1.0, 1.0 + 1e-7, 1.0 - 1e-7, 1.0}, floored},
      {"noise_std given", Likelihood::Gaussian, false, 0.5, spread_targets,
       4.0},
      {"noise_std given and fixed", Likelihood::Gaussian, true, 0.5,
       spread_targets, 4.0},
      {"Bernoulli ignores a missing fixed noise", Likelihood::Bernoulli, true,
       std::nullopt, labels, kNaN},
      {"Bernoulli ignores a negative noise", Likelihood::Bernoulli, false, -1.0,
       labels, kNaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineSettings settings;
    settings.likelihood = c.likelihood;
    settings.use_bias = true;  // alpha = 2^-52: no relevance test on the way
    settings.fixed_noise = c.fixed;
    settings.noise_std = c.noise;
    const arma::mat basis =
        WithBias(lumo_vex_test::UnitColumnBasis(c.targets.n_elem, 2, 102));
    const Initialised out = RunInitialize(settings, basis, c.targets);
    if (std::isnan(c.beta)) {
      EXPECT_TRUE(std::isnan(out.state.beta));
    } else {
      // 1 / (0.1 s)^2 in another order of operations.
      EXPECT_NEAR(out.state.beta, c.beta, 1e-13 * c.beta);
    }
  }
}

TEST(InitializeNoise, RejectsUnusableSettingsBeforeAnyOtherWork) {
  // No columns and no bias: the selection would fail in the library, so the
  // exact setting message shows that the settings are checked first; verbose
  // is on and nothing may be printed.
  const arma::mat no_columns(4, 0);
  const arma::vec targets = {1.0, 2.0, 0.5, -1.0};
  struct Case {
    bool fixed;
    std::optional<double> noise;
    const char* message;
  };
  for (const Case& c :
       {Case{true, std::nullopt,
             "Error: noise_std must be set when fixed_noise is true"},
        Case{false, 0.0, "Error: noise_std must be positive"},
        Case{true, -0.5, "Error: noise_std must be positive"}}) {
    SCOPED_TRACE(c.message);
    EngineSettings settings;
    settings.verbose = true;
    settings.fixed_noise = c.fixed;
    settings.noise_std = c.noise;
    const std::string output = CapturedStdout([&] {
      EXPECT_THAT([&] { RunInitialize(settings, no_columns, targets); },
                  ThrowsMessage<std::invalid_argument>(StrEq(c.message)));
    });
    EXPECT_EQ(output, "");
  }

  // Once the settings are fine, no columns fail in the library's selection.
  EngineSettings given;
  given.noise_std = 1.0;
  EXPECT_THAT([&] { RunInitialize(given, no_columns, targets); },
              ThrowsMessage<std::logic_error>(
                  HasSubstr("index_max(): object has no elements")));
}

TEST(InitializeNoise, EmptyTargetsFailInTheStandardDeviation) {
  // Without noise_std the spread of the targets is needed, and there is none.
  EXPECT_THAT(
      [&] { RunInitialize(EngineSettings{}, arma::mat(0, 2), arma::vec()); },
      ThrowsMessage<std::logic_error>(
          HasSubstr("stddev(): object has no elements")));
}

TEST(InitializeSelection, TakesTheLargestAbsoluteCorrelationLowestIndexFirst) {
  const arma::mat random = lumo_vex_test::UnitColumnBasis(20, 5, 111);
  const arma::vec targets =
      lumo_vex_test::GaussianTargets(random, {0, 2}, {1.0, -3.0}, 0.05, 112);
  const arma::vec correlations = random.t() * targets;
  // The fixture's premise: column 2 wins, with a negative correlation.
  ASSERT_LT(correlations[2], 0.0);
  ASSERT_EQ(arma::index_max(arma::abs(correlations)), 2u);

  arma::mat tie = random;
  tie.col(1) = -random.col(2);  // same |c| exactly, lower index
  arma::mat with_nan = random;
  with_nan.col(0).fill(kNaN);

  struct Case {
    const char* what;
    const arma::mat* basis;
    arma::uword expected;
  };
  for (const Case& c : {Case{"largest |c| is negative", &random, 2},
                        Case{"tie goes to the lower index", &tie, 1},
                        Case{"NaN never wins", &with_nan, 2}}) {
    SCOPED_TRACE(c.what);
    EngineSettings settings;
    settings.noise_std = 0.1;
    const Initialised out = RunInitialize(settings, *c.basis, targets);
    EXPECT_THAT(arma::conv_to<std::vector<arma::uword>>::from(out.state.used),
                ::testing::ElementsAre(c.expected));
  }
}

TEST(InitializeSelection, BernoulliAlignsWithPlusMinusOneLabels) {
  // Against the raw 0/1 labels column 0 correlates better (1.15 vs 0.71);
  // against the -1/+1 contrast column 1 does (1.41 vs 0.58).
  arma::mat basis = {{1.0, 1.0}, {1.0, 0.0}, {1.0, -1.0}};
  basis.col(0) /= std::sqrt(3.0);
  basis.col(1) /= std::sqrt(2.0);
  EngineSettings settings;
  settings.likelihood = Likelihood::Bernoulli;
  const Initialised out =
      RunInitialize(settings, basis, arma::vec{1.0, 1.0, 0.0});
  ASSERT_EQ(out.state.used.n_elem, 1u);
  EXPECT_EQ(out.state.used[0], 1u);
}

TEST(InitializeAlpha, BiasStartsWithAFlatPriorForEitherLikelihood) {
  // The targets follow column 0, yet the bias is chosen; with beta = 1 and
  // these small targets no column would pass the relevance test.
  const arma::mat basis = WithBias(lumo_vex_test::UnitColumnBasis(16, 4, 121));
  const arma::vec small = 0.05 * basis.col(0);
  const arma::vec labels = arma::conv_to<arma::vec>::from(basis.col(0) > 0.0);
  for (const Likelihood likelihood :
       {Likelihood::Gaussian, Likelihood::Bernoulli}) {
    SCOPED_TRACE(static_cast<int>(likelihood));
    EngineSettings settings;
    settings.likelihood = likelihood;
    settings.use_bias = true;
    settings.noise_std = 1.0;
    const Initialised out = RunInitialize(
        settings, basis, likelihood == Likelihood::Gaussian ? small : labels);
    ASSERT_EQ(out.state.used.n_elem, 1u);
    EXPECT_EQ(out.state.used[0], 4u);
    ASSERT_EQ(out.state.alpha.n_elem, 1u);
    EXPECT_EQ(out.state.alpha[0], std::ldexp(1.0, -52));
  }
}

TEST(InitializeAlpha, GaussianStateMatchesTheDenseOneFunctionModel) {
  const arma::mat basis = lumo_vex_test::UnitColumnBasis(25, 6, 131);
  const arma::vec targets =
      lumo_vex_test::GaussianTargets(basis, {3}, {2.0}, 0.3, 132);
  ASSERT_EQ(arma::index_max(arma::abs(basis.t() * targets)), 3u);
  const double beta = 1.0 / (0.4 * 0.4);
  const arma::vec phi = basis.col(3);
  const double p = beta * arma::dot(phi, phi);
  const double q = beta * arma::dot(phi, targets);
  const double alpha = p * p / (q * q - p);

  EngineSettings settings;
  settings.noise_std = 0.4;
  const Initialised out = RunInitialize(settings, basis, targets);
  const LumoVex::ModelState& state = out.state;
  const lumo_vex_test::DenseGaussianPosterior reference =
      lumo_vex_test::DenseGaussianReference(basis, targets, {3},
                                            arma::vec{alpha}, beta);

  EXPECT_EQ(state.beta, beta);
  ASSERT_EQ(state.used.n_elem, 1u);
  EXPECT_EQ(state.used[0], 3u);
  EXPECT_TRUE(RelativelyNear(state.alpha, arma::vec{alpha}, 1e-13));
  EXPECT_TRUE(arma::approx_equal(state.phi, arma::mat(phi), "absdiff", 0.0));
  EXPECT_TRUE(RelativelyNear(state.basis_phi, basis.t() * phi, 1e-14));
  EXPECT_TRUE(
      RelativelyNear(state.weighted_basis_phi, beta * basis.t() * phi, 1e-14));
  // Dense N x N evaluation of the one-function model, cond(C) < 1e2 here.
  EXPECT_TRUE(RelativelyNear(state.mu, reference.mu, 1e-10));
  EXPECT_TRUE(RelativelyNear(state.sigma, reference.sigma, 1e-10));
  EXPECT_TRUE(RelativelyNear(state.s_in, reference.s_in, 1e-10));
  EXPECT_TRUE(RelativelyNear(state.q_in, reference.q_in, 1e-10));
  EXPECT_TRUE(RelativelyNear(state.s_out, reference.s_out, 1e-10));
  EXPECT_TRUE(RelativelyNear(state.q_out, reference.q_out, 1e-10));
  EXPECT_TRUE(RelativelyNear(
      state.factor, arma::square(reference.q_out) - reference.s_out, 1e-10));
  EXPECT_TRUE(RelativelyNear(out.gamma, reference.gamma, 1e-10));
  EXPECT_NEAR(out.log_ml, reference.log_evidence + 25 * kHalfLog2Pi,
              1e-10 * std::abs(reference.log_evidence));
  EXPECT_EQ(state.bernoulli_weights.n_elem, 0u);
  EXPECT_EQ(state.aligned_in.n_elem, 0u);
  EXPECT_EQ(state.aligned_out.n_elem, 0u);
}

TEST(InitializeAlpha, BernoulliStartingWeightGivesClampedAlpha) {
  // One column u over N labels all 1, built so that u^T logits equals the
  // wanted starting weight (the least-squares fit for a unit column).
  const arma::uword n = 1200;  // |u^T l| <= sqrt(N) * 2.94, enough for 100
  const double logit = StartingLogit(1.0);
  const arma::vec labels(n, arma::fill::ones);
  const arma::vec along = arma::ones(n) / std::sqrt(double(n));
  arma::vec across = along;
  across.tail(n / 2) *= -1.0;
  auto column_with_weight = [&](double weight) {
    const double c = weight / (logit * std::sqrt(double(n)));
    return arma::mat(c * along + std::sqrt(1.0 - c * c) * across);
  };

  struct Case {
    const char* what;
    arma::mat basis;
    double alpha;
  };
  const Case cases[] = {
      // A zero column is what the driver leaves of an all-zero input column;
      // its least-squares weight is exactly 0.
      {"zero weight is treated as 1", arma::mat(n, 1, arma::fill::zeros), 1.0},
      {"weight 0.5", column_with_weight(0.5), 4.0},
      {"weight -0.5", column_with_weight(-0.5), 4.0},
      {"weight 0.01 clamps to 1000", column_with_weight(0.01), 1000.0},
      {"weight 100 clamps to 0.001", column_with_weight(100.0), 0.001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineSettings settings;
    settings.likelihood = Likelihood::Bernoulli;
    const Initialised out = RunInitialize(settings, c.basis, labels);
    ASSERT_EQ(out.state.alpha.n_elem, 1u);
    // 1 / w^2 with w built to ~1e-15 relative.
    EXPECT_NEAR(out.state.alpha[0], c.alpha, 1e-12 * c.alpha);
  }
}

TEST(InitializeAlpha, GaussianIrrelevantFirstFunctionFails) {
  // beta = 1 and (phi^T t)^2 < 1 for every unit column: Q^2 < P.
  const arma::mat basis = lumo_vex_test::UnitColumnBasis(15, 4, 141);
  const arma::vec targets = lumo_vex_test::UniformVector(15, -0.1, 0.1, 142);
  ASSERT_LT(arma::abs(basis.t() * targets).max(), 1.0);
  EngineSettings settings;
  settings.noise_std = 1.0;
  EXPECT_THAT([&] { RunInitialize(settings, basis, targets); },
              ThrowsMessage<std::runtime_error>(StrEq(
                  "Error: no relevant basis function at initialization")));
}

TEST(InitializeBernoulli, StateUsesTheCallersLabelsAtTheMode) {
  const arma::mat basis = lumo_vex_test::UnitColumnBasis(40, 5, 151);
  const arma::vec labels =
      lumo_vex_test::BernoulliLabels(basis, {1}, {9.0}, 152);
  const arma::uword expected =
      arma::index_max(arma::abs(basis.t() * (2.0 * labels - 1.0)));
  EngineSettings settings;
  settings.likelihood = Likelihood::Bernoulli;
  settings.noise_std = 0.5;  // ignored
  const Initialised out = RunInitialize(settings, basis, labels);
  const LumoVex::ModelState& state = out.state;

  ASSERT_EQ(state.used.n_elem, 1u);
  EXPECT_EQ(state.used[0], expected);
  EXPECT_TRUE(std::isnan(state.beta));
  EXPECT_EQ(state.basis_phi.n_rows, 0u);
  EXPECT_EQ(state.basis_phi.n_cols, 0u);
  EXPECT_EQ(state.bernoulli_weights.n_elem, 40u);
  EXPECT_EQ(state.weighted_basis_phi.n_rows, 5u);
  EXPECT_EQ(state.weighted_basis_phi.n_cols, 1u);
  EXPECT_EQ(state.aligned_in.n_elem, 0u);
  EXPECT_EQ(state.aligned_out.n_elem, 0u);

  arma::vec logits(40);
  for (arma::uword i = 0; i < 40; ++i) logits[i] = StartingLogit(labels[i]);
  const double weight = arma::dot(basis.col(expected), logits);
  EXPECT_NEAR(state.alpha[0],
              std::min(1000.0, std::max(0.001, 1.0 / (weight * weight))),
              1e-12 / (weight * weight));

  // Evaluated at the state's own mode, so only rounding separates the two;
  // the residual of the 0/1 labels (not of the -1/+1 working targets) must
  // appear in q_in.
  const lumo_vex_test::DenseLaplacePosterior reference =
      lumo_vex_test::DenseLaplaceReference(basis, labels, state.used,
                                           state.alpha, state.mu);
  EXPECT_LT(arma::norm(reference.gradient), 1e-6);  // L-BFGS' stopping test
  EXPECT_TRUE(RelativelyNear(state.q_in, reference.q_in, 1e-12));
  EXPECT_TRUE(RelativelyNear(state.s_in, reference.s_in, 1e-10));
  EXPECT_TRUE(RelativelyNear(out.gamma, reference.gamma, 1e-10));
  EXPECT_NEAR(out.log_ml, reference.log_evidence,
              1e-10 * std::abs(reference.log_evidence));
}

TEST(InitializeVerbose, PrintsTheChoiceAndItsAlpha) {
  const arma::mat basis = lumo_vex_test::UnitColumnBasis(20, 5, 161);
  const arma::vec strong =
      lumo_vex_test::GaussianTargets(basis, {3}, {4.0}, 0.2, 162);
  const arma::vec weak = lumo_vex_test::UniformVector(20, -0.1, 0.1, 163);
  ASSERT_EQ(arma::index_max(arma::abs(basis.t() * strong)), 3u);
  const arma::uword weak_choice = arma::index_max(arma::abs(basis.t() * weak));

  const double p = 1.0;  // beta = 1 / 1^2 and a unit column
  const double q = arma::dot(basis.col(3), strong);
  char alpha_text[64];
  std::snprintf(alpha_text, sizeof alpha_text, "%f", p * p / (q * q - p));

  struct Case {
    const char* what;
    bool verbose;
    bool use_bias;
    const arma::mat* basis;
    const arma::vec* targets;
    bool fails;
    std::string lines;
  };
  const arma::mat biased = WithBias(basis);
  const Case cases[] = {
      {"selected column", true, false, &basis, &strong, false,
       "Initial basis function(s): 3 \nInitial alpha(s): " +
           std::string(alpha_text) + " \n"},
      {"bias", true, true, &biased, &strong, false,
       "Initial basis function(s): 5 \nInitial alpha(s): 0.000000 \n"},
      // The choice is reported before alpha is found irrelevant.
      {"irrelevant", true, false, &basis, &weak, true,
       "Initial basis function(s): " + std::to_string(weak_choice) + " \n"},
      {"quiet", false, false, &basis, &strong, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineSettings settings;
    settings.verbose = c.verbose;
    settings.use_bias = c.use_bias;
    settings.noise_std = 1.0;
    bool failed = false;
    const std::string output = CapturedStdout([&] {
      try {
        RunInitialize(settings, *c.basis, *c.targets);
      } catch (const std::runtime_error&) {
        failed = true;
      }
    });
    EXPECT_EQ(output, c.lines);
    EXPECT_EQ(failed, c.fails);
  }
}

}  // namespace
}  // namespace lumo_vex
