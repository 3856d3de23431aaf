// The reweighted Bernoulli route against the sequential loop and against a
// dense Laplace evaluation of the model it returns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>
#include <algorithm>

#include "fixtures.hpp"
#include "lumo_vex/lumo_vex.hpp"

namespace lumo_vex {
namespace {

using lumo_vex_test::EngineSettings;
using lumo_vex_test::MakeEngine;
using lumo_vex_test::RelativelyNear;
using testing::HasSubstr;
using testing::ThrowsMessage;

struct Classification {
  arma::mat basis;  // N x N Gaussian kernel columns, one per sample
  arma::vec labels;
};

// Two noisy interleaved classes in the plane (label = sign of x0 x1, 10% of
// the labels flipped) with a Gaussian kernel column per sample.
Classification Checkerboard(arma::uword n, std::uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<double> uniform(-2.0, 2.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  arma::mat x(n, 2);
  for (double& value : x) value = uniform(engine);
  Classification problem;
  problem.labels.set_size(n);
  for (arma::uword i = 0; i < n; ++i) {
    const bool positive = x(i, 0) * x(i, 1) > 0.0;
    problem.labels[i] = (unit(engine) < 0.1) != positive ? 1.0 : 0.0;
  }
  problem.basis.set_size(n, n);
  for (arma::uword j = 0; j < n; ++j)
    problem.basis.col(j) =
        arma::exp(-arma::sum(arma::square(x.each_row() - x.row(j)), 1) / 1.0);
  return problem;
}

EngineSettings Bernoulli(bool use_bias) {
  EngineSettings settings;
  settings.likelihood = Likelihood::Bernoulli;
  settings.use_bias = use_bias;
  return settings;
}

arma::mat WithBias(const arma::mat& basis, bool use_bias) {
  arma::mat working = basis;
  if (use_bias) working.insert_cols(basis.n_cols, arma::ones(basis.n_rows));
  return working;
}

// Started at the sequential loop's end point the route takes no action: the
// weighted Gaussian problem there has the Bernoulli factors, and with them
// the same termination decision.
TEST(Reweighted, TheSequentialEndPointIsAFixedPoint) {
  for (const bool use_bias : {false, true}) {
    SCOPED_TRACE(use_bias ? "bias" : "no bias");
    const Classification problem = Checkerboard(150, 61);
    LumoVex sequential = MakeEngine(Bernoulli(use_bias));
    sequential.Inference(problem.basis, problem.labels);
    ASSERT_EQ(sequential.status, 0);

    LumoVex reweighted = MakeEngine(Bernoulli(use_bias));
    int actions = -1;
    reweighted.iteration_hook = [&](const IterationReport& report) {
      actions = report.inner_actions;
    };
    reweighted.InferenceReweighted(problem.basis, problem.labels, 100, 1e-3,
                                   sequential.relevant_idx, sequential.alpha);
    EXPECT_EQ(actions, 0);
    EXPECT_EQ(reweighted.n_iter, 1);
    EXPECT_EQ(reweighted.status, 0);
    EXPECT_TRUE(arma::all(reweighted.relevant_idx == sequential.relevant_idx));
    // The sequential loop's L-BFGS mode is good to about 1e-6 relative
    // (gradient tolerance), this route's Newton mode to rounding.
    EXPECT_TRUE(RelativelyNear(reweighted.mean, sequential.mean, 1e-5));
    EXPECT_NEAR(reweighted.log_marginal_likelihood_trace.back(),
                sequential.log_marginal_likelihood_trace.back(), 1e-5);
  }
}

// From scratch the route converges to a model whose mode, covariance and
// evidence are the Laplace approximation of its own selection, with an
// evidence that never falls from one outer step to the next and that is
// not below the sequential loop's by more than a nat.
TEST(Reweighted, ConvergesToItsOwnLaplacePosterior) {
  for (const bool use_bias : {false, true}) {
    SCOPED_TRACE(use_bias ? "bias" : "no bias");
    const Classification problem = Checkerboard(200, 71);
    LumoVex reweighted = MakeEngine(Bernoulli(use_bias));
    reweighted.InferenceReweighted(problem.basis, problem.labels);
    ASSERT_EQ(reweighted.status, 0);
    const arma::vec& trace = reweighted.log_marginal_likelihood_trace;
    ASSERT_EQ(trace.n_elem, static_cast<arma::uword>(reweighted.n_iter));
    EXPECT_TRUE(arma::all(arma::diff(trace) >= -1e-9 * std::abs(trace.back())));

    const arma::mat working = WithBias(problem.basis, use_bias);
    const arma::mat phi = working.cols(reweighted.relevant_idx);
    const arma::vec mode = lumo_vex_test::NewtonLogisticMode(
        phi, problem.labels, reweighted.alpha);
    EXPECT_TRUE(RelativelyNear(reweighted.mean, mode, 1e-7));
    const auto reference = lumo_vex_test::DenseLaplaceReference(
        working, problem.labels, reweighted.relevant_idx, reweighted.alpha,
        mode);
    EXPECT_TRUE(RelativelyNear(reweighted.covariance, reference.sigma, 1e-7));
    EXPECT_NEAR(trace.back(), reference.log_evidence, 1e-7);

    LumoVex sequential = MakeEngine(Bernoulli(use_bias));
    sequential.Inference(problem.basis, problem.labels);
    EXPECT_GE(trace.back(),
              sequential.log_marginal_likelihood_trace.back() - 1.0);
  }
}

// A row of weight k is k copies of the row: integer weights (0 leaving a
// row out) give the fit of the repeated rows, start and column scales
// included.
TEST(Reweighted, IntegerWeightsAreRepeatedRows) {
  for (const bool use_bias : {false, true}) {
    SCOPED_TRACE(use_bias ? "bias" : "no bias");
    const Classification problem = Checkerboard(120, 91);
    std::mt19937_64 engine(5);
    std::uniform_int_distribution<int> copies(0, 3);
    arma::vec weights(problem.labels.n_elem);
    arma::uvec repeats;
    for (arma::uword i = 0; i < weights.n_elem; ++i) {
      const int k = copies(engine);
      weights[i] = k;
      repeats.insert_rows(
          repeats.n_elem,
          arma::uvec(static_cast<arma::uword>(k), arma::fill::value(i)));
    }
    LumoVex weighted = MakeEngine(Bernoulli(use_bias));
    weighted.InferenceReweighted(problem.basis, problem.labels, 100, 1e-3, {},
                                 {}, weights);
    LumoVex repeated = MakeEngine(Bernoulli(use_bias));
    repeated.InferenceReweighted(problem.basis.rows(repeats),
                                 problem.labels.elem(repeats));
    ASSERT_EQ(weighted.status, 0);
    EXPECT_TRUE(arma::all(weighted.relevant_idx == repeated.relevant_idx));
    EXPECT_TRUE(RelativelyNear(weighted.mean, repeated.mean, 1e-6));
    EXPECT_TRUE(RelativelyNear(weighted.covariance, repeated.covariance, 1e-6));
    EXPECT_NEAR(weighted.log_marginal_likelihood_trace.back(),
                repeated.log_marginal_likelihood_trace.back(), 1e-6);
  }
}

// Rows read through a source that groups them its own way: blocks of
// `block_rows` summed in pairs up a tree, as a cluster's chunks are, the
// whole weighted Gram computed in each outer step or its columns on demand.
class TreeRows : public RowSource {
 public:
  TreeRows(const arma::mat& basis, const arma::vec& labels,
           const arma::vec& weights, arma::uword block_rows, bool costly)
      : basis_(basis),
        labels_(labels),
        weights_(weights),
        block_rows_(block_rows),
        costly_(costly) {}
  arma::uword Features() const override { return basis_.n_cols; }
  bool CostlyPasses() const override { return costly_; }
  void Run(const RowPass& pass, RowSums& sums) const override {
    std::vector<RowSums> parts;
    for (arma::uword first = 0; first < basis_.n_rows; first += block_rows_) {
      const arma::uword last = std::min(first + block_rows_, basis_.n_rows) - 1;
      const arma::mat rows = basis_.rows(first, last);
      const arma::mat block =
          pass.AllColumns() ? rows : arma::mat(rows.cols(pass.BlockColumns()));
      RowSums part = EmptySums(pass);
      AddRowBlock(pass, block.memptr(), block.n_rows, block.n_rows,
                  labels_.memptr() + first, weights_.memptr() + first,
                  View(part));
      parts.push_back(std::move(part));
    }
    while (parts.size() > 1) {
      std::vector<RowSums> paired;
      for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
        RowSums sum = parts[i];
        sum.scalar += parts[i + 1].scalar;
        sum.vector += parts[i + 1].vector;
        sum.second += parts[i + 1].second;
        sum.matrix += parts[i + 1].matrix;
        paired.push_back(std::move(sum));
      }
      if (parts.size() % 2) paired.push_back(parts.back());
      parts = std::move(paired);
    }
    sums = parts.front();
  }

 private:
  const arma::mat& basis_;
  const arma::vec& labels_;
  const arma::vec& weights_;
  arma::uword block_rows_;
  bool costly_;
};

// The route on such a source reaches the stored basis's model: the same
// selection, and its mode and evidence to rounding, with and without a
// bias, with row weights, whichever way the weighted Gram matrix is made.
TEST(Reweighted, ARowSourceReachesTheStoredModel) {
  const Classification problem = Checkerboard(300, 41);
  arma::vec weights(problem.labels.n_elem);
  for (arma::uword i = 0; i < weights.n_elem; ++i) weights[i] = 0.5 + i % 3;
  for (const bool use_bias : {false, true})
    for (const bool weighted : {false, true})
      for (const bool costly : {false, true}) {
        SCOPED_TRACE(testing::Message() << "bias " << use_bias << " weighted "
                                        << weighted << " costly " << costly);
        const arma::vec row_weights =
            weighted ? weights : arma::vec(weights.n_elem, arma::fill::ones);
        LumoVex stored = MakeEngine(Bernoulli(use_bias));
        stored.InferenceReweighted(problem.basis, problem.labels, 100, 1e-3, {},
                                   {}, weighted ? weights : arma::vec());
        const TreeRows rows(problem.basis, problem.labels, row_weights, 37,
                            costly);
        LumoVex source = MakeEngine(Bernoulli(use_bias));
        source.InferenceReweighted(rows, 100, 1e-3);
        ASSERT_EQ(source.status, 0);
        ASSERT_TRUE(arma::all(source.relevant_idx == stored.relevant_idx));
        EXPECT_TRUE(RelativelyNear(source.mean, stored.mean, 1e-8));
        EXPECT_TRUE(RelativelyNear(source.alpha, stored.alpha, 1e-6));
        EXPECT_NEAR(source.log_marginal_likelihood_trace.back(),
                    stored.log_marginal_likelihood_trace.back(), 1e-8);
      }
  // A source that never looks for interruptions is still asked after every
  // pass: the first pass, the column lengths, is interrupted here, and the
  // earlier results stay.
  const arma::vec ones(problem.labels.n_elem, arma::fill::ones);
  const TreeRows rows(problem.basis, problem.labels, ones, 37, true);
  LumoVex engine = MakeEngine(Bernoulli(true));
  engine.InferenceReweighted(rows, 100, 1e-3);
  const arma::vec mean = engine.mean;
  engine.interrupt_hook = [] { throw std::runtime_error("interrupted"); };
  EXPECT_THAT([&] { engine.InferenceReweighted(rows, 100, 1e-3); },
              ThrowsMessage<std::runtime_error>(HasSubstr("interrupted")));
  EXPECT_TRUE(arma::all(engine.mean == mean));
}

// An abandoned run (the hook throws, as Ctrl-C does through the binding)
// and unusable settings leave the earlier results as they were.
TEST(Reweighted, FailuresLeaveTheResults) {
  const Classification problem = Checkerboard(80, 81);
  LumoVex engine = MakeEngine(Bernoulli(true));
  engine.InferenceReweighted(problem.basis, problem.labels);
  const arma::uvec kept = engine.relevant_idx;
  const arma::vec trace = engine.log_marginal_likelihood_trace;

  engine.interrupt_hook = [] { throw std::runtime_error("interrupted"); };
  EXPECT_THAT(
      [&] { engine.InferenceReweighted(problem.basis, problem.labels); },
      ThrowsMessage<std::runtime_error>(HasSubstr("interrupted")));
  engine.interrupt_hook = nullptr;
  int calls = 0;
  engine.iteration_hook = [&](const IterationReport&) {
    if (++calls == 1) throw std::runtime_error("stop");
  };
  EXPECT_THROW(engine.InferenceReweighted(problem.basis, problem.labels),
               std::runtime_error);
  engine.iteration_hook = nullptr;
  EXPECT_THAT(
      [&] { engine.InferenceReweighted(problem.basis, problem.labels, 0); },
      ThrowsMessage<std::invalid_argument>(HasSubstr("outer_iterations")));
  EXPECT_THAT(
      [&] {
        engine.InferenceReweighted(problem.basis, problem.labels, 10, 1e-3,
                                   arma::uvec{1, 2}, arma::vec{1.0});
      },
      ThrowsMessage<std::invalid_argument>(HasSubstr("start_alpha 1")));
  for (const auto& [weights, message] :
       {std::pair{arma::vec(79, arma::fill::ones), "79 entries for 80 rows"},
        std::pair{arma::vec(80, arma::fill::value(-1.0)), "non-negative"},
        std::pair{arma::vec(80, arma::fill::zeros), "all zero"}}) {
    EXPECT_THAT(
        [&] {
          engine.InferenceReweighted(problem.basis, problem.labels, 10, 1e-3,
                                     {}, {}, weights);
        },
        ThrowsMessage<std::invalid_argument>(HasSubstr(message)));
  }
  LumoVex gaussian = MakeEngine();
  EXPECT_THAT(
      [&] { gaussian.InferenceReweighted(problem.basis, problem.labels); },
      ThrowsMessage<std::invalid_argument>(HasSubstr("Bernoulli")));

  EXPECT_TRUE(arma::all(engine.relevant_idx == kept));
  EXPECT_TRUE(arma::all(engine.log_marginal_likelihood_trace == trace));
}

}  // namespace
}  // namespace lumo_vex
