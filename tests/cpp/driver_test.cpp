// What Inference promises from the outside: results on the caller's column
// scales and in ascending column order, the iteration count, status and
// trace, and result members that change only when a run succeeds. The
// decisions inside the loop are pinned by the step-by-step run in
// iteration_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <regex>
#include <string>

#include "fixtures.hpp"
#include "lumo_vex/lumo_vex.hpp"

namespace lumo_vex {
namespace {

using testing::HasSubstr;
using testing::ThrowsMessage;

using lumo_vex_test::CapturedStdout;
using lumo_vex_test::EngineSettings;
using lumo_vex_test::ExpectSameResults;
using lumo_vex_test::MakeEngine;
using lumo_vex_test::NoisySinc;
using lumo_vex_test::Problem;
using lumo_vex_test::Results;
using lumo_vex_test::Snapshot;

// The run's first iteration line names the candidate it acted on.
std::string FirstIterationLine(const std::string& output) {
  std::smatch match;
  EXPECT_TRUE(std::regex_search(output, match, std::regex("Iter   0: [^\n]*")));
  return match.empty() ? "" : match.str();
}

// One constant per column, alternating in sign and spanning 1e-2 to 1e2.
arma::vec Multipliers(arma::uword n) {
  arma::vec multipliers(n);
  for (arma::uword j = 0; j < n; ++j)
    multipliers[j] =
        (j % 2 == 0 ? 1.0 : -1.0) * std::pow(10.0, double(j % 5) - 2.0);
  return multipliers;
}

// Multiplying column j by c_j must not change the model: the same columns
// are chosen, their weights shrink by c_j and their covariance by c_j c_l
// (alpha: see AlphaIsThePriorPrecisionOfTheCallersWeights).
TEST(Driver, ResultsAreOnTheCallersScale) {
  const Problem sinc = NoisySinc(13);
  const arma::vec multipliers = Multipliers(sinc.basis.n_cols);
  const arma::mat scaled = sinc.basis.each_row() % multipliers.t();

  EngineSettings settings;
  settings.use_bias = true;
  LumoVex engine = MakeEngine(settings);
  engine.Inference(sinc.basis, sinc.targets);
  const LumoVex plain = engine;
  engine.Inference(scaled, sinc.targets);

  ASSERT_TRUE(arma::all(engine.relevant_idx == plain.relevant_idx))
      << engine.relevant_idx.t() << plain.relevant_idx.t();
  EXPECT_EQ(engine.n_iter, plain.n_iter);
  arma::vec c = arma::join_cols(multipliers, arma::vec{1.0});  // bias: ones
  c = c.elem(plain.relevant_idx);
  // 1e-9: the normalised working columns differ from the unscaled run's in
  // the last bits, and a hundred iterations carry that along.
  EXPECT_TRUE(arma::approx_equal(engine.mean, plain.mean / c, "reldiff", 1e-9));
  EXPECT_TRUE(arma::approx_equal(
      engine.covariance, plain.covariance / (c * c.t()), "reldiff", 1e-9));
  EXPECT_NEAR(engine.beta, plain.beta, 1e-9 * plain.beta);
  EXPECT_TRUE(arma::approx_equal(engine.log_marginal_likelihood_trace,
                                 plain.log_marginal_likelihood_trace, "reldiff",
                                 1e-9));
}

// Columns whose squares underflow or overflow are still scaled to unit
// length (the norm is recomputed on the rescaled column), so the model is
// the same as for the plain basis.
TEST(Driver, ExtremeColumnScalesAreNormalised) {
  const Problem sinc = NoisySinc(13);
  EngineSettings settings;
  settings.use_bias = true;
  LumoVex engine = MakeEngine(settings);
  engine.Inference(sinc.basis, sinc.targets);
  const LumoVex plain = engine;
  for (const double factor : {1e-170, 1e160}) {
    SCOPED_TRACE(factor);
    engine.Inference(sinc.basis * factor, sinc.targets);
    ASSERT_TRUE(arma::all(engine.relevant_idx == plain.relevant_idx));
    EXPECT_EQ(engine.n_iter, plain.n_iter);
    arma::vec c(plain.relevant_idx.n_elem, arma::fill::value(factor));
    c[c.n_elem - 1] = 1.0;  // the bias column is the caller's column of ones
    // As above: last-bit differences of the working columns.
    EXPECT_TRUE(
        arma::approx_equal(engine.mean, plain.mean / c, "reldiff", 1e-9));
    EXPECT_TRUE(arma::approx_equal(engine.log_marginal_likelihood_trace,
                                   plain.log_marginal_likelihood_trace,
                                   "reldiff", 1e-9));
  }
}

// relevant_idx is ascending whatever order the functions entered in (the
// bias enters first but has the largest index), and mean and covariance
// follow it: they must be the posterior of exactly those caller columns.
TEST(Driver, ResultsFollowAscendingColumnOrder) {
  const Problem sinc = NoisySinc(17);
  EngineSettings settings;
  settings.use_bias = true;
  // Fixed noise keeps the final statistics exactly those of the final beta.
  settings.fixed_noise = true;
  settings.noise_std = 0.1;
  LumoVex engine = MakeEngine(settings);
  engine.Inference(sinc.basis, sinc.targets);
  const arma::uword M = engine.relevant_idx.n_elem;
  ASSERT_GT(M, 3u);
  EXPECT_TRUE(arma::all(arma::diff(engine.relevant_idx) > 0));
  EXPECT_EQ(engine.relevant_idx[M - 1], sinc.basis.n_cols);  // the bias

  arma::mat caller = arma::join_rows(
      sinc.basis, arma::vec(sinc.basis.n_rows, arma::fill::ones));
  const arma::mat phi = caller.cols(engine.relevant_idx);
  const double beta = engine.beta;
  // The covariance's inverse minus the data's part is the prior precision of
  // the caller-scale weights: it must be diagonal, which only holds if rows
  // and columns follow relevant_idx.
  const arma::mat prior =
      arma::inv_sympd(engine.covariance) - beta * phi.t() * phi;
  const arma::vec precision = prior.diag();
  // 1e-6 of the largest entry: inverting the covariance costs its
  // condition (the bias alpha is 2^-52, so up to 1e8 here).
  EXPECT_LT(arma::abs(prior - arma::diagmat(precision)).max(),
            1e-6 * arma::abs(beta * phi.t() * phi).max());
  const arma::vec mean = beta * engine.covariance * phi.t() * sinc.targets;
  EXPECT_TRUE(arma::approx_equal(engine.mean, mean, "reldiff", 1e-8));
}

// Stop, limit and an empty budget.
TEST(Driver, IterationCountStatusAndTrace) {
  const Problem sinc = NoisySinc(19);
  EngineSettings settings;
  settings.use_bias = true;
  settings.verbose = true;
  LumoVex engine = MakeEngine(settings);
  const std::string full =
      CapturedStdout([&] { engine.Inference(sinc.basis, sinc.targets); });
  const LumoVex stopped = engine;
  ASSERT_EQ(stopped.status, 0);
  ASSERT_GT(stopped.n_iter, 10);
  EXPECT_EQ(stopped.log_marginal_likelihood_trace.n_elem,
            static_cast<arma::uword>(stopped.n_iter));
  EXPECT_THAT(full, HasSubstr("Stopping at iteration " +
                              std::to_string(stopped.n_iter - 1) +
                              " (max delta log marginal = "));
  EXPECT_THAT(full, testing::Not(HasSubstr("Reached maximum")));

  settings.iterations = 7;
  LumoVex limited = MakeEngine(settings);
  const std::string limit =
      CapturedStdout([&] { limited.Inference(sinc.basis, sinc.targets); });
  EXPECT_EQ(limited.status, 1);
  EXPECT_EQ(limited.n_iter, 7);
  EXPECT_THAT(limit,
              HasSubstr("Reached maximum iterations (7)\nAction summary: "));
  EXPECT_THAT(limit, testing::Not(HasSubstr("Stopping")));
  // The same first seven decisions.
  EXPECT_TRUE(arma::approx_equal(limited.log_marginal_likelihood_trace,
                                 stopped.log_marginal_likelihood_trace.head(7),
                                 "absdiff", 0.0));

  // No iteration: the initial model, the bias alone with alpha 2^-52.
  settings.iterations = 0;
  LumoVex none = MakeEngine(settings);
  const std::string empty =
      CapturedStdout([&] { none.Inference(sinc.basis, sinc.targets); });
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.n_iter, 0);
  EXPECT_TRUE(none.log_marginal_likelihood_trace.is_empty());
  EXPECT_THAT(empty, HasSubstr("Reached maximum iterations (0)\n"));
  EXPECT_THAT(empty, testing::Not(HasSubstr("Iter ")));
  const double N = static_cast<double>(sinc.targets.n_elem);
  const double sd = arma::stddev(sinc.targets);
  const double beta = 1.0 / (0.01 * sd * sd);
  const double eps = std::numeric_limits<double>::epsilon();
  ASSERT_EQ(none.relevant_idx.n_elem, 1u);
  EXPECT_EQ(none.relevant_idx[0], sinc.basis.n_cols);
  EXPECT_NEAR(none.beta, beta, 1e-12 * beta);
  // Working column 1/sqrt(N): H = beta + eps, mu = beta sum(t)/sqrt(N) / H,
  // then back on the scale of a column of ones (divide by sqrt(N)).
  EXPECT_NEAR(none.mean[0], beta / (beta + eps) * arma::accu(sinc.targets) / N,
              1e-12);
  EXPECT_NEAR(none.covariance(0, 0), 1.0 / ((beta + eps) * N),
              1e-15 / (beta * N));
}

// The two ways a run ends early: its evidence stalls under the tolerance
// (status 2, its own stop line), or the iteration hook asks (status 3). Both
// keep the results of the run so far: its trace is the full run's up to there.
TEST(Driver, EarlyStopsKeepTheRunSoFar) {
  const Problem sinc = NoisySinc(19);
  EngineSettings settings;
  settings.use_bias = true;
  settings.fixed_noise = true;  // nothing defers a stop
  settings.noise_std = 0.1;
  LumoVex full = MakeEngine(settings);
  full.Inference(sinc.basis, sinc.targets);
  ASSERT_EQ(full.status, 0);
  const arma::vec& trace = full.log_marginal_likelihood_trace;

  settings.verbose = true;
  LumoVex stalled = MakeEngine(settings);
  stalled.tolerance = 0.05;
  stalled.tolerance_window = 5;
  const std::string output =
      CapturedStdout([&] { stalled.Inference(sinc.basis, sinc.targets); });
  ASSERT_EQ(stalled.status, 2);
  // The first iteration whose last five rose by at most 5% of the gain
  // since iteration 0 performs nothing and ends the run.
  int expected = -1;
  for (arma::uword i = 6; i < trace.n_elem && expected < 0; ++i)
    if (trace[i - 1] - trace[i - 6] <= 0.05 * (trace[i - 1] - trace[0]))
      expected = static_cast<int>(i);
  ASSERT_GT(expected, 0);
  EXPECT_EQ(stalled.n_iter, expected + 1);
  EXPECT_TRUE(
      arma::approx_equal(stalled.log_marginal_likelihood_trace.head(expected),
                         trace.head(expected), "absdiff", 0.0));
  EXPECT_EQ(stalled.log_marginal_likelihood_trace[expected],
            trace[expected - 1]);
  EXPECT_THAT(output,
              HasSubstr("Stopping at iteration " + std::to_string(expected) +
                        " (log marginal rose by "));
  EXPECT_THAT(output, HasSubstr(" over the last 5 iterations)\n"));

  settings.verbose = false;
  LumoVex asked = MakeEngine(settings);
  asked.iteration_hook = [&asked](const lumo_vex::IterationReport& report) {
    if (report.iteration == 4) asked.RequestStop();
  };
  asked.Inference(sinc.basis, sinc.targets);
  EXPECT_EQ(asked.status, 3);
  EXPECT_EQ(asked.n_iter, 5);
  EXPECT_TRUE(arma::approx_equal(asked.log_marginal_likelihood_trace,
                                 trace.head(5), "absdiff", 0.0));
  // The request ended that run only.
  asked.Inference(sinc.basis, sinc.targets);
  EXPECT_EQ(asked.status, 3);  // the hook asks again at iteration 4
  asked.iteration_hook = nullptr;
  asked.Inference(sinc.basis, sinc.targets);
  EXPECT_EQ(asked.status, 0);
  EXPECT_EQ(asked.n_iter, full.n_iter);
}

// The reported alpha is the prior precision of the weight of the caller's
// column: the working alpha (that of the unit-length column) times the square
// of the column's scale s. Three views of that one rule: the bias alone
// (working alpha 2^-52, s = sqrt(N)), columns multiplied by c_j (alpha
// multiplied by c_j^2), and the prior precision implied by the covariance.
TEST(Driver, AlphaIsThePriorPrecisionOfTheCallersWeights) {
  const Problem sinc = NoisySinc(13);
  const double N = static_cast<double>(sinc.targets.n_elem);
  const double eps = std::numeric_limits<double>::epsilon();
  EngineSettings settings;
  settings.use_bias = true;
  settings.iterations = 0;
  LumoVex none = MakeEngine(settings);
  none.Inference(sinc.basis, sinc.targets);
  EXPECT_NEAR(none.alpha[0], eps * N, 1e-12 * eps * N);

  const arma::vec multipliers = Multipliers(sinc.basis.n_cols);
  settings.iterations = 1000;
  LumoVex engine = MakeEngine(settings);
  engine.Inference(sinc.basis, sinc.targets);
  const LumoVex plain = engine;
  engine.Inference(sinc.basis.each_row() % multipliers.t(), sinc.targets);
  ASSERT_TRUE(arma::all(engine.relevant_idx == plain.relevant_idx));
  arma::vec c = arma::join_cols(multipliers, arma::vec{1.0});
  c = c.elem(plain.relevant_idx);
  // 1e-9: as in ResultsAreOnTheCallersScale.
  EXPECT_TRUE(arma::approx_equal(engine.alpha, plain.alpha % arma::square(c),
                                 "reldiff", 1e-9))
      << "scaled run " << engine.alpha.t() << "expected "
      << (plain.alpha % arma::square(c)).t();

  // Fixed noise keeps the final statistics exactly those of the final beta.
  settings.fixed_noise = true;
  settings.noise_std = 0.1;
  LumoVex fixed = MakeEngine(settings);
  fixed.Inference(sinc.basis, sinc.targets);
  const arma::mat caller = arma::join_rows(
      sinc.basis, arma::vec(sinc.basis.n_rows, arma::fill::ones));
  const arma::mat phi = caller.cols(fixed.relevant_idx);
  const arma::mat prior =
      arma::inv_sympd(fixed.covariance) - fixed.beta * phi.t() * phi;
  const arma::vec precision = prior.diag();
  // 1e-6: inverting the covariance costs its condition (up to 1e8 here).
  for (arma::uword k = 0; k + 1 < phi.n_cols; ++k)  // the bias' 2^-52 drowns
    EXPECT_NEAR(fixed.alpha[k], precision[k], 1e-6 * precision[k])
        << "column " << fixed.relevant_idx[k];
}

TEST(Driver, ResultsChangeOnlyWhenARunSucceeds) {
  const Problem sinc = NoisySinc(23);
  Problem other;
  other.basis = lumo_vex_test::UnitColumnBasis(30, 8, 24);
  other.targets = lumo_vex_test::GaussianTargets(other.basis, arma::uvec{2, 5},
                                                 arma::vec{2.0, -1.0}, 0.1, 25);

  LumoVex engine = MakeEngine();
  engine.Inference(sinc.basis, sinc.targets);
  // A second run on different data replaces every member.
  engine.Inference(other.basis, other.targets);
  LumoVex fresh = MakeEngine();
  fresh.Inference(other.basis, other.targets);
  const Results expected = Snapshot(fresh);
  ExpectSameResults(Snapshot(engine), expected);

  // Targets orthogonal to every column: no function is relevant at the start.
  const arma::mat projector = other.basis * arma::pinv(other.basis);
  const arma::vec orthogonal =
      (arma::eye(30, 30) - projector) * arma::linspace(-1.0, 2.0, 30);
  EXPECT_THAT([&] { engine.Inference(other.basis, orthogonal); },
              ThrowsMessage<std::runtime_error>(
                  HasSubstr("no relevant basis function at initialization")));
  ExpectSameResults(Snapshot(engine), expected);
  EXPECT_THAT(
      [&] { engine.Inference(other.basis, arma::vec(29, arma::fill::ones)); },
      ThrowsMessage<std::logic_error>(HasSubstr("matrix multiplication")));
  ExpectSameResults(Snapshot(engine), expected);

  // A negative budget fails only when the trace is sized, after the set-up
  // and the initialisation: still nothing is written.
  EngineSettings negative_budget;
  negative_budget.iterations = -1;
  LumoVex negative = MakeEngine(negative_budget);
  EXPECT_THROW(negative.Inference(other.basis, other.targets),
               std::logic_error);
  EXPECT_TRUE(negative.relevant_idx.is_empty());
  EXPECT_TRUE(negative.mean.is_empty());
  EXPECT_TRUE(negative.covariance.is_empty());
  EXPECT_TRUE(negative.alpha.is_empty());
  EXPECT_TRUE(negative.log_marginal_likelihood_trace.is_empty());
}

// A column of zeros keeps scale 1, stays zero, is never relevant and changes
// nothing else: the run is that of the basis without it.
TEST(Driver, ZeroColumnIsInert) {
  const Problem sinc = NoisySinc(29);
  arma::mat with_zero = sinc.basis;
  with_zero.insert_cols(10, arma::vec(sinc.basis.n_rows, arma::fill::zeros));
  for (const Likelihood likelihood :
       {Likelihood::Gaussian, Likelihood::Bernoulli}) {
    SCOPED_TRACE(static_cast<int>(likelihood));
    const arma::vec targets =
        likelihood == Likelihood::Gaussian
            ? sinc.targets
            : arma::vec(arma::conv_to<arma::vec>::from(sinc.targets > 0.2));
    EngineSettings settings;
    settings.likelihood = likelihood;
    settings.iterations = 300;
    settings.use_bias = true;
    LumoVex engine = MakeEngine(settings);
    engine.Inference(sinc.basis, targets);
    const LumoVex plain = engine;
    engine.Inference(with_zero, targets);
    arma::uvec shifted = plain.relevant_idx;
    shifted.elem(arma::find(shifted >= 10)) += 1;
    ASSERT_TRUE(arma::all(engine.relevant_idx == shifted));
    EXPECT_EQ(engine.n_iter, plain.n_iter);
    EXPECT_TRUE(engine.mean.is_finite());
    // The products over one more column are blocked differently by the
    // BLAS, which moves the last bits (about 1e-12 after a whole run);
    // Bernoulli's iterative mode search may then take other steps within
    // its own tolerance.
    const double tolerance = likelihood == Likelihood::Gaussian ? 1e-10 : 1e-6;
    EXPECT_TRUE(
        arma::approx_equal(engine.mean, plain.mean, "reldiff", tolerance));
    EXPECT_TRUE(arma::approx_equal(engine.log_marginal_likelihood_trace,
                                   plain.log_marginal_likelihood_trace,
                                   "reldiff", tolerance));
  }
}

// Equal gains go to the lowest column index, whichever copy that is.
TEST(Driver, EqualGainsGoToTheLowestIndex) {
  const Problem sinc = NoisySinc(31);
  EngineSettings settings;
  settings.iterations = 1;
  settings.use_bias = true;
  settings.verbose = true;
  LumoVex engine = MakeEngine(settings);
  const std::string plain =
      CapturedStdout([&] { engine.Inference(sinc.basis, sinc.targets); });
  std::smatch match;
  const std::string line = FirstIterationLine(plain);
  ASSERT_TRUE(std::regex_search(line, match, std::regex("act=2 on (\\d+) ")));
  const arma::uword chosen = std::stoull(match[1]);

  struct Case {
    const char* what;
    arma::uword copy_at;  // where an exact copy of the chosen column goes
    arma::uword expected;
  };
  for (const Case& c : {Case{"copy after it", sinc.basis.n_cols, chosen},
                        Case{"copy before it", 0, 0}}) {
    SCOPED_TRACE(c.what);
    arma::mat basis = sinc.basis;
    basis.insert_cols(c.copy_at, sinc.basis.col(chosen));
    const std::string output =
        CapturedStdout([&] { engine.Inference(basis, sinc.targets); });
    EXPECT_THAT(FirstIterationLine(output),
                HasSubstr("act=2 on " + std::to_string(c.expected) + " ("));
  }
}

}  // namespace
}  // namespace lumo_vex
