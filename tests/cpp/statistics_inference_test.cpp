// The Gaussian fit from sufficient statistics against the fit on the basis
// itself: the same decisions and, within rounding, the same results, for
// singular Gram matrices, fewer samples than columns, a bias and both noise
// settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "inner_products.hpp"
#include "lumo_vex/lumo_vex.hpp"
#include "results.hpp"
#include "run.hpp"

namespace lumo_vex {
namespace {

using lumo_vex_test::EngineSettings;
using lumo_vex_test::MakeEngine;
using lumo_vex_test::RelativelyNear;
using testing::HasSubstr;
using testing::ThrowsMessage;

struct Statistics {
  arma::mat gram;
  arma::vec basis_targets;
  double targets_sum_squares = 0.0;
  double targets_sum = 0.0;
  double n_samples = 0.0;
  arma::vec basis_sums;
};

// Accumulated over blocks of a few rows, as a caller streaming its data
// would: the order of the sums differs from any single product.
Statistics StatisticsOf(const arma::mat& basis, const arma::vec& targets) {
  Statistics s;
  s.gram.zeros(basis.n_cols, basis.n_cols);
  s.basis_targets.zeros(basis.n_cols);
  s.basis_sums.zeros(basis.n_cols);
  for (arma::uword first = 0; first < basis.n_rows; first += 7) {
    const arma::uword last = std::min(first + 7, basis.n_rows) - 1;
    const arma::mat block = basis.rows(first, last);
    const arma::vec block_targets = targets.subvec(first, last);
    s.gram += block.t() * block;
    s.basis_targets += block.t() * block_targets;
    s.basis_sums += arma::sum(block, 0).t();
    s.targets_sum_squares += arma::dot(block_targets, block_targets);
    s.targets_sum += arma::accu(block_targets);
  }
  s.n_samples = basis.n_rows;
  return s;
}

void RunFromStatistics(LumoVex& engine, const Statistics& s) {
  engine.InferenceFromStatistics(s.gram, s.basis_targets, s.targets_sum_squares,
                                 s.targets_sum, s.n_samples, s.basis_sums);
}

// Unnormalised standard normal columns.
arma::mat RandomBasis(arma::uword n, arma::uword k, std::uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  arma::mat basis(n, k);
  for (double& value : basis) value = normal(engine);
  return basis;
}

arma::vec FittedValues(const LumoVex& engine, const arma::mat& basis) {
  arma::mat working = basis;
  if (engine.use_bias)
    working.insert_cols(basis.n_cols, arma::ones(basis.n_rows));
  return working.cols(engine.relevant_idx) * engine.mean;
}

// 200 samples of sin(x)/x on [-10, 10] with noise of standard deviation
// 1e-4 and a Gaussian kernel column of width sqrt(2) per sample.
lumo_vex_test::Problem LowNoiseSinc() {
  return lumo_vex_test::NoisySinc(3, 200, 1e-4, 4.0);
}

struct Case {
  const char* what;
  arma::mat basis;
  arma::vec targets;
  bool use_bias;
  std::optional<double> noise_std;
  bool fixed;
  // Where rounding can change the course of a run the comparison is of the
  // outcome only: evidence within 1e-3 and fitted values within 1e-2.
  bool paths_may_part;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  const arma::mat wide = RandomBasis(80, 12, 11);
  const arma::vec wide_targets = lumo_vex_test::GaussianTargets(
      wide, arma::uvec{1, 4, 9}, arma::vec{1.0, -0.7, 0.5}, 0.3, 12);
  cases.push_back({"learned noise, bias", wide, wide_targets + 2.0, true,
                   std::nullopt, false, false});
  cases.push_back({"learned noise, no bias", wide, wide_targets, false,
                   std::nullopt, false, false});
  cases.push_back(
      {"fixed noise, bias", wide, wide_targets, true, 0.3, true, false});
  cases.push_back({"noise_std as a start only", wide, wide_targets, false, 0.5,
                   false, false});

  // Adding a copy of a selected column gains exactly what re-estimating the
  // original gains, so rounding decides between them (and between the
  // copies): the runs may differ by deferred additions and by which copy
  // they keep, not in what they fit.
  arma::mat duplicated = wide;
  duplicated.col(7) = duplicated.col(1);
  duplicated.col(10) = duplicated.col(4);
  cases.push_back({"duplicated columns, singular gram", duplicated,
                   wide_targets, true, std::nullopt, false, true});

  const arma::mat square = RandomBasis(12, 12, 13);
  cases.push_back({"N = K", square,
                   lumo_vex_test::GaussianTargets(square, arma::uvec{0, 5},
                                                  arma::vec{1.0, 1.0}, 0.3, 14),
                   false, 0.3, true, false});
  const arma::mat few = RandomBasis(8, 12, 15);
  cases.push_back({"N < K, rank-deficient gram, fixed noise", few,
                   lumo_vex_test::GaussianTargets(
                       few, arma::uvec{2, 6}, arma::vec{1.0, -1.0}, 0.3, 16),
                   true, 0.3, true, false});

  // Overlapping kernel columns make the Gram matrix numerically singular;
  // still the same run.
  const lumo_vex_test::Problem sinc = lumo_vex_test::NoisySinc(17);
  cases.push_back({"ill-conditioned kernel basis, learned noise", sinc.basis,
                   sinc.targets, true, std::nullopt, false, false});
  cases.push_back({"N < K, learned noise", few,
                   lumo_vex_test::GaussianTargets(
                       few, arma::uvec{2, 6}, arma::vec{1.0, -1.0}, 0.3, 18),
                   true, std::nullopt, false, false});

  // Noise of 1e-4 on the sinc: the noise estimate sits at its cap and the
  // run ends in about 100 iterations of gains near the rounding level of the
  // residual. Rounding then changes the course of the run, as merely
  // reordering the rows does for the fit on the basis.
  cases.push_back({"long low-noise run", LowNoiseSinc().basis,
                   LowNoiseSinc().targets, true, std::nullopt, false, true});
  return cases;
}

TEST(StatisticsInference, MatchesTheFitOnTheBasis) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    EngineSettings settings;
    settings.use_bias = c.use_bias;
    settings.fixed_noise = c.fixed;
    settings.noise_std = c.noise_std;
    LumoVex direct = MakeEngine(settings);
    direct.Inference(c.basis, c.targets);
    LumoVex reduced = MakeEngine(settings);
    RunFromStatistics(reduced, StatisticsOf(c.basis, c.targets));

    const arma::vec direct_fit = FittedValues(direct, c.basis);
    const arma::vec reduced_fit = FittedValues(reduced, c.basis);
    if (c.paths_may_part) {
      const double direct_ml = direct.log_marginal_likelihood_trace.back();
      const double reduced_ml = reduced.log_marginal_likelihood_trace.back();
      EXPECT_NEAR(reduced_ml, direct_ml, 1e-3 * std::abs(direct_ml));
      EXPECT_TRUE(RelativelyNear(reduced_fit, direct_fit, 1e-2));
      continue;
    }
    EXPECT_TRUE(arma::all(reduced.relevant_idx == direct.relevant_idx));
    EXPECT_EQ(reduced.n_iter, direct.n_iter);
    EXPECT_EQ(reduced.status, direct.status);
    // The square root of the Gram matrix reproduces it to rounding, which
    // these runs amplify to far less than 1e-6.
    EXPECT_TRUE(RelativelyNear(reduced.mean, direct.mean, 1e-6));
    EXPECT_TRUE(RelativelyNear(reduced.covariance, direct.covariance, 1e-6));
    EXPECT_TRUE(RelativelyNear(reduced.alpha, direct.alpha, 1e-6));
    EXPECT_NEAR(reduced.beta, direct.beta, 1e-6 * direct.beta);
    EXPECT_TRUE(RelativelyNear(reduced.log_marginal_likelihood_trace,
                               direct.log_marginal_likelihood_trace, 1e-6));
    EXPECT_TRUE(RelativelyNear(reduced_fit, direct_fit, 1e-6));
  }
}

// The reduction must not depend on N: duplicating every sample doubles every
// statistic, which is the same as fitting the doubled basis directly.
TEST(StatisticsInference, CountsSamplesNotRows) {
  const arma::mat basis = RandomBasis(40, 6, 21);
  const arma::vec targets = lumo_vex_test::GaussianTargets(
      basis, arma::uvec{0, 3}, arma::vec{1.0, -0.5}, 0.2, 22);
  const arma::mat doubled_basis = arma::join_cols(basis, basis);
  const arma::vec doubled_targets = arma::join_cols(targets, targets);
  EngineSettings settings;
  settings.use_bias = true;
  LumoVex direct = MakeEngine(settings);
  direct.Inference(doubled_basis, doubled_targets);
  LumoVex reduced = MakeEngine(settings);
  RunFromStatistics(reduced, StatisticsOf(doubled_basis, doubled_targets));
  EXPECT_TRUE(arma::all(reduced.relevant_idx == direct.relevant_idx));
  EXPECT_NEAR(reduced.beta, direct.beta, 1e-8 * direct.beta);
  EXPECT_TRUE(RelativelyNear(reduced.log_marginal_likelihood_trace,
                             direct.log_marginal_likelihood_trace, 1e-8));
}

TEST(StatisticsInference, RejectsWhatItCannotFit) {
  const arma::mat basis = RandomBasis(20, 4, 31);
  const arma::vec targets = basis.col(0);
  const Statistics s = StatisticsOf(basis, targets);
  struct Bad {
    const char* what;
    Likelihood likelihood;
    bool use_bias;
    arma::mat gram;
    arma::vec basis_targets;
    arma::vec basis_sums;
    double n_samples;
  };
  for (const Bad& bad :
       {Bad{"only a Gaussian fit", Likelihood::Bernoulli, false, s.gram,
            s.basis_targets, s.basis_sums, 20},
        Bad{"gram must be square", Likelihood::Gaussian, false,
            s.gram.head_cols(3), s.basis_targets, s.basis_sums, 20},
        Bad{"basis_targets has 3 entries", Likelihood::Gaussian, false, s.gram,
            s.basis_targets.head(3), s.basis_sums, 20},
        Bad{"basis_sums needs one entry per column", Likelihood::Gaussian, true,
            s.gram, s.basis_targets, arma::vec(), 20},
        Bad{"n_samples must be positive and finite", Likelihood::Gaussian,
            false, s.gram, s.basis_targets, s.basis_sums, 0.0},
        Bad{"n_samples must be positive and finite", Likelihood::Gaussian,
            false, s.gram, s.basis_targets, s.basis_sums, arma::datum::inf}}) {
    SCOPED_TRACE(bad.what);
    EngineSettings settings;
    settings.likelihood = bad.likelihood;
    settings.use_bias = bad.use_bias;
    LumoVex engine = MakeEngine(settings);
    EXPECT_THAT(
        [&] {
          engine.InferenceFromStatistics(bad.gram, bad.basis_targets,
                                         s.targets_sum_squares, s.targets_sum,
                                         bad.n_samples, bad.basis_sums);
        },
        ThrowsMessage<std::invalid_argument>(HasSubstr(bad.what)));
    EXPECT_TRUE(engine.relevant_idx.is_empty());
  }
}

}  // namespace
}  // namespace lumo_vex

namespace lumo_vex {
namespace {

// A run warm-started at the end point of a cold run is already at a fixed
// point: its first iteration terminates and it keeps the model. Started
// elsewhere, it ends at a model that is the exact posterior of its own
// selection (a dense evaluation of it, with the fixed noise).
TEST(StatisticsInference, WarmStartEndsAtAFixedPoint) {
  const arma::mat basis = RandomBasis(60, 10, 41);
  const arma::vec targets = lumo_vex_test::GaussianTargets(
      basis, arma::uvec{2, 5, 8}, arma::vec{1.0, -0.8, 0.6}, 0.2, 42);
  const Statistics s = StatisticsOf(basis, targets);
  EngineSettings settings;
  settings.fixed_noise = true;
  settings.noise_std = 0.2;
  LumoVex cold = MakeEngine(settings);
  RunFromStatistics(cold, s);

  LumoVex again = MakeEngine(settings);
  again.InferenceFromStatistics(s.gram, s.basis_targets, s.targets_sum_squares,
                                s.targets_sum, s.n_samples, s.basis_sums,
                                cold.relevant_idx, cold.alpha);
  EXPECT_EQ(again.n_iter, 1);
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(arma::all(again.relevant_idx == cold.relevant_idx));
  EXPECT_TRUE(RelativelyNear(again.alpha, cold.alpha, 1e-12));

  LumoVex elsewhere = MakeEngine(settings);
  elsewhere.InferenceFromStatistics(
      s.gram, s.basis_targets, s.targets_sum_squares, s.targets_sum,
      s.n_samples, s.basis_sums, arma::uvec{0, 1, 9}, arma::vec{1.0, 2.0, 3.0});
  EXPECT_EQ(elsewhere.status, 0);
  const auto reference = lumo_vex_test::DenseGaussianReference(
      basis, targets, elsewhere.relevant_idx, elsewhere.alpha, 1.0 / 0.04);
  EXPECT_TRUE(RelativelyNear(elsewhere.mean, reference.mu, 1e-8));
  EXPECT_TRUE(RelativelyNear(elsewhere.covariance, reference.sigma, 1e-8));
  EXPECT_NEAR(elsewhere.log_marginal_likelihood_trace.back(),
              reference.log_evidence + 60.0 * lumo_vex_test::kHalfLog2Pi,
              1e-8 * std::abs(reference.log_evidence));
  // This problem has one optimum, which both starts reach.
  EXPECT_TRUE(arma::all(elsewhere.relevant_idx == cold.relevant_idx));
}

// The reweighted route reads a retry's model from its longer first run: a
// run's state after b iterations, as an observer of a longer run writes it,
// must be what a run with a budget of b returns. On columns computed when
// first read (as the route's are), shared by the runs as a step shares them.
TEST(StatisticsInference, ObservedPrefixIsTheShorterRun) {
  const lumo_vex_test::Problem problem = lumo_vex_test::NoisySinc(7, 80);
  const arma::mat basis = arma::normalise(problem.basis);
  GramProducts products;
  products.gram.zeros(basis.n_cols, basis.n_cols);
  products.gram.diag().ones();
  products.basis_targets = basis.t() * problem.targets;
  products.targets_sum_squares = arma::dot(problem.targets, problem.targets);
  products.fill = [&basis](const arma::uvec& missing, arma::mat& gram) {
    gram.cols(missing) = basis.t() * basis.cols(missing);
  };
  const SampleSummary summary{80.0, 0.0};
  const arma::vec scales(basis.n_cols, arma::fill::ones);
  const WarmStart start{{10, 40}, {2.0, 3.0}};
  EngineSettings settings;
  settings.fixed_noise = true;
  settings.noise_std = 0.1;
  settings.iterations = 400;
  LumoVex longer = MakeEngine(settings);
  LumoVex observed = MakeEngine(settings);
  const std::vector<int> budgets = {1, 4, 19, 78};
  std::vector<lumo_vex_test::Results> prefixes;
  const lumo_vex::Run::Observer keep = [&](const lumo_vex::Run& run) {
    if (run.ended() || std::find(budgets.begin(), budgets.end(),
                                 run.iteration()) == budgets.end())
      return;
    WriteResults(observed, run.state(), scales, run.trace(), run.iteration(),
                 run.status());
    prefixes.push_back(lumo_vex_test::Snapshot(observed));
  };
  RunOnGram(longer, products, summary, scales, &start, &keep);
  ASSERT_GT(longer.n_iter, budgets.back());
  ASSERT_EQ(prefixes.size(), budgets.size());
  for (std::size_t j = 0; j < budgets.size(); ++j) {
    SCOPED_TRACE(budgets[j]);
    settings.iterations = budgets[j];
    LumoVex shorter = MakeEngine(settings);
    RunOnGram(shorter, products, summary, scales, &start);
    lumo_vex_test::ExpectSameResults(prefixes[j],
                                     lumo_vex_test::Snapshot(shorter));
  }
}

TEST(StatisticsInference, RejectsUnusableStarts) {
  const arma::mat basis = RandomBasis(20, 4, 51);
  const Statistics s = StatisticsOf(basis, basis.col(0));
  struct Bad {
    const char* what;
    arma::uvec idx;
    arma::vec alpha;
  };
  for (const Bad& bad :
       {Bad{"start_idx has 2 entries, start_alpha 1", {0, 1}, {1.0}},
        Bad{"must index the 5 working columns", {5}, {1.0}},
        Bad{"repeated columns", {1, 1}, {1.0, 1.0}},
        Bad{"positive and finite", {1}, {0.0}},
        Bad{"positive and finite", {1}, {arma::datum::inf}}}) {
    SCOPED_TRACE(bad.what);
    EngineSettings settings;
    settings.use_bias = true;
    LumoVex engine = MakeEngine(settings);
    EXPECT_THAT(
        [&] {
          engine.InferenceFromStatistics(
              s.gram, s.basis_targets, s.targets_sum_squares, s.targets_sum,
              s.n_samples, s.basis_sums, bad.idx, bad.alpha);
        },
        ThrowsMessage<std::invalid_argument>(HasSubstr(bad.what)));
    EXPECT_TRUE(engine.relevant_idx.is_empty());
  }
}

}  // namespace
}  // namespace lumo_vex
