// The three model changes, their dispatch, the post-action update and the
// candidate gains, each against the same selection recomputed from its
// definitions with dense N x N algebra.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "drift.hpp"
#include "fixtures.hpp"
#include "lumo_vex/lumo_vex.hpp"

namespace lumo_vex {
namespace {

using State = LumoVex::ModelState;
using lumo_vex_test::CapturedStdout;
using lumo_vex_test::DenseGaussianReference;
using lumo_vex_test::DenseState;
using lumo_vex_test::EngineSettings;
using lumo_vex_test::kHalfLog2Pi;
using lumo_vex_test::MakeEngine;
using lumo_vex_test::RelativeError;

// A Gaussian problem with three generating columns among twelve.
struct GaussianProblem {
  arma::mat basis = lumo_vex_test::UnitColumnBasis(40, 12, 21);
  arma::vec targets = lumo_vex_test::GaussianTargets(
      basis, arma::uvec{0, 3, 5}, arma::vec{1.5, -1.0, 0.8}, 0.2, 22);
  double beta = 25.0;  // the generating noise level
};

// Every field of the state against the dense state of the selection it
// should now hold, model order included.
void ExpectSameModel(const State& state, const arma::vec& gamma,
                     const State& expected, const arma::vec& expected_gamma,
                     double tolerance) {
  ASSERT_EQ(state.used.n_elem, expected.used.n_elem);
  EXPECT_TRUE(arma::all(state.used == expected.used));
  EXPECT_TRUE(arma::approx_equal(state.alpha, expected.alpha, "absdiff", 0.0));
  EXPECT_TRUE(arma::approx_equal(state.phi, expected.phi, "absdiff", 0.0));
  EXPECT_LT(RelativeError(state.basis_phi, expected.basis_phi), 1e-14);
  const struct {
    const char* name;
    const arma::mat& value;
    const arma::mat& reference;
  } fields[] = {{"mu", state.mu, expected.mu},
                {"sigma", state.sigma, expected.sigma},
                {"gamma", gamma, expected_gamma},
                {"s_in", state.s_in, expected.s_in},
                {"q_in", state.q_in, expected.q_in},
                {"s_out", state.s_out, expected.s_out},
                {"q_out", state.q_out, expected.q_out},
                {"factor", state.factor, expected.factor},
                {"weighted_basis_phi", state.weighted_basis_phi,
                 expected.weighted_basis_phi}};
  for (const auto& field : fields)
    EXPECT_LT(RelativeError(field.value, field.reference), tolerance)
        << field.name;
}

TEST(GaussianUpdates, EachMatchesRecomputationOfTheNewSelection) {
  const GaussianProblem problem;
  const arma::mat& basis = problem.basis;
  const arma::vec& targets = problem.targets;
  const arma::mat basis_targets = basis.t() * targets;
  // Model order deliberately not ascending.
  const arma::uvec used = {3, 0, 7, 5};
  const arma::vec alpha = {2.0, 1.5, 40.0, 0.7};

  struct Case {
    const char* what;
    Action action;
    arma::uword position;   // Reestimate, Delete
    arma::uword candidate;  // Add
    double new_alpha;
    arma::uvec used_after;
    arma::vec alpha_after;
  };
  // clang-format off
  const Case cases[] = {
      {"re-estimate a middle function", Action::Reestimate, 1, 0, 0.3,
       {3, 0, 7, 5}, {2.0, 0.3, 40.0, 0.7}},
      {"re-estimate to a much larger alpha", Action::Reestimate, 3, 0, 900.0,
       {3, 0, 7, 5}, {2.0, 1.5, 40.0, 900.0}},
      {"delete the first", Action::Delete, 0, 0, 0.0, {0, 7, 5},
       {1.5, 40.0, 0.7}},
      {"delete a middle one", Action::Delete, 2, 0, 0.0, {3, 0, 5},
       {2.0, 1.5, 0.7}},
      {"delete the last", Action::Delete, 3, 0, 0.0, {3, 0, 7},
       {2.0, 1.5, 40.0}},
      {"add at the end", Action::Add, 0, 9, 1.1, {3, 0, 7, 5, 9},
       {2.0, 1.5, 40.0, 0.7, 1.1}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LumoVex engine = MakeEngine();
    arma::vec gamma;
    double log_ml = 0.0;
    State state =
        DenseState(basis, targets, used, alpha, problem.beta, gamma, log_ml);
    int added = 0, deleted = 0, reestimated = 0, update_count = 0;
    engine.PerformAction(state, c.action, c.position, c.candidate, c.new_alpha,
                         basis, basis.col(c.candidate), added, deleted,
                         reestimated);
    EXPECT_EQ(added, c.action == Action::Add ? 1 : 0);
    EXPECT_EQ(deleted, c.action == Action::Delete ? 1 : 0);
    EXPECT_EQ(reestimated, c.action == Action::Reestimate ? 1 : 0);

    // Pass the exact change of the evidence as the predicted gain: the
    // running log_ml must then land on the new evidence.
    arma::vec expected_gamma;
    double expected_log_ml = 0.0;
    const State expected =
        DenseState(basis, targets, c.used_after, c.alpha_after, problem.beta,
                   expected_gamma, expected_log_ml);
    double delta_ml = expected_log_ml - log_ml;
    const double predicted = delta_ml;
    const std::string output = CapturedStdout([&] {
      engine.UpdateAfterAction(state, c.action, basis, targets, basis_targets,
                               log_ml, gamma, delta_ml, update_count);
    });
    // Arbitrary changes may well lower the evidence; nothing is printed.
    EXPECT_EQ(output, "");
    EXPECT_EQ(update_count, 1);
    EXPECT_EQ(delta_ml, predicted);
    EXPECT_NEAR(log_ml, expected_log_ml, 1e-12 * std::abs(expected_log_ml));
    // 1e-9: the reference inverts the N x N marginal covariance, whose
    // condition (about 1e3 here) costs a few digits.
    ExpectSameModel(state, gamma, expected, expected_gamma, 1e-9);
  }
}

// The limits of the update formulas: a re-estimation to the same alpha
// changes nothing, one to an infinite alpha is the deletion's downdate with
// the function left in place, deleting the only function leaves the empty
// model (S_k = beta for unit columns, Q_k = beta phi_k^T t), and a position
// outside the model is refused before anything changes.
TEST(GaussianUpdates, LimitsOfTheFormulas) {
  const GaussianProblem problem;
  const arma::mat& basis = problem.basis;
  const arma::vec& targets = problem.targets;
  const arma::uvec used = {3, 0, 7, 5};
  const arma::vec alpha = {2.0, 1.5, 40.0, 0.7};
  LumoVex engine = MakeEngine();
  arma::vec gamma;
  double log_ml = 0.0;
  const State start =
      DenseState(basis, targets, used, alpha, problem.beta, gamma, log_ml);
  {
    SCOPED_TRACE("same alpha");
    State state = start;
    engine.ReestimateBasis(state, 2, 40.0);
    EXPECT_TRUE(arma::approx_equal(state.sigma, start.sigma, "absdiff", 0.0));
    EXPECT_TRUE(arma::approx_equal(state.mu, start.mu, "absdiff", 0.0));
    EXPECT_TRUE(arma::approx_equal(state.s_in, start.s_in, "absdiff", 0.0));
    EXPECT_TRUE(arma::approx_equal(state.q_in, start.q_in, "absdiff", 0.0));
  }
  {
    SCOPED_TRACE("infinite alpha");
    State state = start;
    engine.ReestimateBasis(state, 1, std::numeric_limits<double>::infinity());
    arma::vec expected_gamma;
    double expected_log_ml = 0.0;
    const State without = DenseState(basis, targets, arma::uvec{3, 7, 5},
                                     arma::vec{2.0, 40.0, 0.7}, problem.beta,
                                     expected_gamma, expected_log_ml);
    const arma::uvec rest = {0, 2, 3};
    EXPECT_EQ(state.sigma.n_rows, 4u);
    EXPECT_TRUE(std::isinf(state.alpha[1]));
    EXPECT_LT(RelativeError(state.sigma.submat(rest, rest), without.sigma),
              1e-9);
    EXPECT_LT(RelativeError(state.mu.elem(rest), without.mu), 1e-9);
    EXPECT_LT(RelativeError(state.s_in, without.s_in), 1e-9);
    EXPECT_LT(RelativeError(state.q_in, without.q_in), 1e-9);
    // What is left of the function itself is rounding.
    EXPECT_LT(std::abs(state.mu[1]), 1e-12 * arma::abs(start.mu).max());
    EXPECT_LT(arma::abs(state.sigma.col(1)).max(),
              1e-12 * arma::abs(start.sigma).max());
  }
  {
    SCOPED_TRACE("only function deleted");
    State state = DenseState(basis, targets, arma::uvec{3}, arma::vec{2.0},
                             problem.beta, gamma, log_ml);
    engine.DeleteBasisFunction(state, 0);
    EXPECT_TRUE(state.alpha.is_empty());
    EXPECT_TRUE(state.mu.is_empty());
    EXPECT_TRUE(state.used.is_empty());
    EXPECT_EQ(state.sigma.n_rows, 0u);
    EXPECT_EQ(state.sigma.n_cols, 0u);
    EXPECT_EQ(state.phi.n_rows, basis.n_rows);
    EXPECT_EQ(state.phi.n_cols, 0u);
    EXPECT_EQ(state.basis_phi.n_rows, basis.n_cols);
    EXPECT_EQ(state.basis_phi.n_cols, 0u);
    EXPECT_LT(
        RelativeError(state.s_in,
                      arma::vec(basis.n_cols, arma::fill::value(problem.beta))),
        1e-12);
    EXPECT_LT(RelativeError(state.q_in, problem.beta * basis.t() * targets),
              1e-12);
  }
  for (const Action action : {Action::Reestimate, Action::Delete}) {
    SCOPED_TRACE("position outside the model");
    State state = start;
    int added = 0, deleted = 0, reestimated = 0;
    EXPECT_THROW(
        engine.PerformAction(state, action, 4, 0, 3.0, basis, basis.col(0),
                             added, deleted, reestimated),
        std::out_of_range);
    EXPECT_EQ(deleted + reestimated, 0);
    EXPECT_TRUE(arma::approx_equal(state.sigma, start.sigma, "absdiff", 0.0));
    EXPECT_TRUE(arma::approx_equal(state.s_in, start.s_in, "absdiff", 0.0));
    EXPECT_TRUE(arma::all(state.used == start.used));
  }
  for (const Action action :
       {Action::Reestimate, Action::Delete, Action::Add}) {
    SCOPED_TRACE("sigma short of a column");
    State state = start;
    state.sigma.shed_col(3);
    int added = 0, deleted = 0, reestimated = 0;
    EXPECT_THAT(
        [&] {
          engine.PerformAction(state, action, 0, 1, 3.0, basis, basis.col(1),
                               added, deleted, reestimated);
        },
        testing::ThrowsMessage<std::logic_error>(
            testing::HasSubstr("subtraction")));
  }
}

// The gain that candidate evaluation predicts for each candidate is exactly
// the change of the evidence that its action brings (for a re-estimation to
// its optimal alpha, a deletion, or an addition with its optimal alpha).
TEST(CandidateEvaluation, GainsAreTheExactChangeOfTheEvidence) {
  const GaussianProblem problem;
  const arma::mat& basis = problem.basis;
  const arma::vec& targets = problem.targets;
  // Column 8 plays no part in the targets: with a large alpha it should be
  // offered for deletion.
  const arma::uvec used = {3, 0, 8};
  const arma::vec alpha = {2.0, 1.5, 50.0};
  arma::vec gamma;
  double log_ml = 0.0;
  State state =
      DenseState(basis, targets, used, alpha, problem.beta, gamma, log_ml);
  LumoVex engine = MakeEngine();
  const arma::uword K = basis.n_cols;
  arma::vec deltas(K, arma::fill::zeros);
  arma::Col<arma::sword> actions(K, arma::fill::zeros);
  engine.EvaluateReestimates(state, deltas, actions);
  engine.EvaluateDeletions(state, deltas, actions);
  engine.EvaluateAdditions(state, deltas, actions);

  int seen[4] = {0, 0, 0, 0};
  for (arma::uword k = 0; k < K; ++k) {
    SCOPED_TRACE("candidate " + std::to_string(k));
    const arma::uvec where = arma::find(used == k);
    const bool selected = !where.is_empty();
    const bool relevant = state.factor[k] > 1e-12;
    const Action expected_action =
        selected ? (relevant ? Action::Reestimate : Action::Delete)
                 : (relevant ? Action::Add : Action::NoAction);
    ASSERT_EQ(actions[k], static_cast<arma::sword>(expected_action));
    ++seen[static_cast<int>(expected_action)];
    if (expected_action == Action::NoAction) {
      EXPECT_EQ(deltas[k], 0.0);
      continue;
    }
    const double optimal_alpha =
        state.s_out[k] * state.s_out[k] / state.factor[k];
    arma::uvec used_after = used;
    arma::vec alpha_after = alpha;
    if (expected_action == Action::Reestimate) {
      alpha_after[where[0]] = optimal_alpha;
    } else if (expected_action == Action::Delete) {
      used_after.shed_row(where[0]);
      alpha_after.shed_row(where[0]);
    } else {
      used_after = arma::join_cols(used, arma::uvec{k});
      alpha_after = arma::join_cols(alpha, arma::vec{optimal_alpha});
    }
    const double after = DenseGaussianReference(basis, targets, used_after,
                                                alpha_after, problem.beta)
                             .log_evidence +
                         static_cast<double>(basis.n_rows) * kHalfLog2Pi;
    // Absolute 1e-9 against evidences of size ~1e2: the reference's log
    // determinant of the N x N covariance rounds at about 1e-12 relative.
    EXPECT_NEAR(deltas[k], after - log_ml, 1e-9);
    EXPECT_GT(deltas[k], 0.0);
  }
  // The data must offer every kind of candidate, or this proves little.
  EXPECT_GT(seen[static_cast<int>(Action::Reestimate)], 0);
  EXPECT_GT(seen[static_cast<int>(Action::Delete)], 0);
  EXPECT_GT(seen[static_cast<int>(Action::Add)], 0);
  EXPECT_GT(seen[static_cast<int>(Action::NoAction)], 0);
}

// The threshold 1e-12 and NaN factors, deferred candidates, and a model of
// one function, on a hand-made state.
TEST(CandidateEvaluation, EligibilityAtTheEdges) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double e = std::exp(1.0);
  State state;
  // Columns: 0 selected at the threshold, 1 selected and irrelevant,
  // 2 unselected at the threshold, 3 unselected with r = e, 4 NaN factor,
  // 5 deferred, 6 selected whose optimal alpha equals its alpha.
  state.factor = {1e-12, -0.5, 1e-12, 3.0, nan, 2.0, 4.0};
  state.s_in = {1.0, 2.0, 1.0, 1.0, 1.0, 1.0, 1.5};
  state.q_in = {1.0, 1.0, 1.0, std::sqrt(e), 1.0, 3.0, 2.0};
  state.s_out = {1.0, 3.0, 1.0, 1.0, 1.0, 1.0, 2.0};
  state.q_out = {1.0, 0.7, 1.0, std::sqrt(e), 1.0, 3.0, 2.5};
  state.aligned_out = {5};
  state.aligned_in = {1};
  LumoVex engine = MakeEngine();

  struct Case {
    const char* what;
    arma::uvec used;
    arma::vec alpha;
    arma::Col<arma::sword> actions;
  };
  const Case cases[] = {
      {"three selected", {0, 1, 6}, {1.0, 4.0, 1.0}, {3, 3, 0, 2, 0, 0, 1}},
      // The last function is never offered for deletion.
      {"one selected", {1}, {4.0}, {0, 0, 0, 2, 0, 0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    state.used = c.used;
    state.alpha = c.alpha;
    arma::vec deltas(7, arma::fill::zeros);
    arma::Col<arma::sword> actions(7, arma::fill::zeros);
    engine.EvaluateReestimates(state, deltas, actions);
    engine.EvaluateDeletions(state, deltas, actions);
    engine.EvaluateAdditions(state, deltas, actions);
    EXPECT_TRUE(arma::all(actions == c.actions)) << actions.t();
    for (arma::uword k = 0; k < 7; ++k) {
      if (actions[k] == 0) {
        EXPECT_EQ(deltas[k], 0.0) << "candidate " << k;
      }
    }
    // r = Q^2/S = e gives 0.5 (e - 2), to the rounding of sqrt(e)^2.
    EXPECT_NEAR(deltas[3], 0.5 * (e - 2.0), 1e-15);
  }
  // Gains of the first case by their formulas.
  state.used = {0, 1, 6};
  state.alpha = {1.0, 4.0, 1.0};
  arma::vec deltas(7, arma::fill::zeros);
  arma::Col<arma::sword> actions(7, arma::fill::zeros);
  engine.EvaluateReestimates(state, deltas, actions);
  engine.EvaluateDeletions(state, deltas, actions);
  // s_out^2 / factor = 4 / 4 = alpha: re-estimating changes nothing.
  EXPECT_EQ(deltas[6], 0.0);
  EXPECT_DOUBLE_EQ(
      deltas[1], -0.5 * (0.7 * 0.7 / (3.0 + 4.0) - std::log(3.0 / 4.0 + 1.0)));
  EXPECT_DOUBLE_EQ(deltas[0], -0.5 * (1.0 / 2.0 - std::log(2.0)));
}

// A Bernoulli state at the Laplace mode of three selected functions.
struct BernoulliProblem {
  arma::mat basis = lumo_vex_test::UnitColumnBasis(50, 10, 31);
  arma::vec targets = lumo_vex_test::BernoulliLabels(basis, arma::uvec{1, 4},
                                                     arma::vec{6.0, -5.0}, 32);
};

State BernoulliState(LumoVex& engine, const BernoulliProblem& problem,
                     const arma::uvec& used, const arma::vec& alpha) {
  const arma::mat phi = problem.basis.cols(used);
  const arma::vec basis_targets = problem.basis.t() * problem.targets;
  LumoVex::FullStatisticsResult stats = engine.ComputeFullStatistics(
      problem.basis, phi, problem.targets, used, arma::mat(), basis_targets,
      arma::vec(used.n_elem, arma::fill::zeros), alpha,
      std::numeric_limits<double>::quiet_NaN());
  State state;
  state.alpha = alpha;
  state.sigma = stats.sigma;
  state.mu = stats.mu;
  state.s_in = stats.s_in;
  state.q_in = stats.q_in;
  state.s_out = stats.s_out;
  state.q_out = stats.q_out;
  state.factor = stats.factor;
  state.weighted_basis_phi = stats.weighted_basis_phi;
  state.phi = phi;
  state.beta = std::numeric_limits<double>::quiet_NaN();
  state.bernoulli_weights = stats.bernoulli_weights;
  state.used = used;
  return state;
}

// For Bernoulli the updates leave S and Q to the full pass that follows, and
// border or downdate the posterior with the data weights of the current
// mode: the new sigma is (Phi^T W Phi + A)^-1 of the new selection, and the
// new mean is one Newton step from the current mode.
TEST(BernoulliUpdates, KeepFactorsAndUseTheDataWeights) {
  const BernoulliProblem problem;
  const arma::uvec used = {4, 1, 7};
  const arma::vec alpha = {0.5, 0.8, 3.0};
  struct Case {
    const char* what;
    Action action;
    arma::uword position;
    arma::uword candidate;
    double new_alpha;
    arma::uvec used_after;
    arma::vec alpha_after;
  };
  // clang-format off
  const Case cases[] = {
      {"re-estimate", Action::Reestimate, 1, 0, 2.5, {4, 1, 7},
       {0.5, 2.5, 3.0}},
      {"delete the first", Action::Delete, 0, 0, 0.0, {1, 7}, {0.8, 3.0}},
      {"delete a middle one", Action::Delete, 1, 0, 0.0, {4, 7}, {0.5, 3.0}},
      {"delete the last", Action::Delete, 2, 0, 0.0, {4, 1}, {0.5, 0.8}},
      {"add", Action::Add, 0, 6, 1.7, {4, 1, 7, 6}, {0.5, 0.8, 3.0, 1.7}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineSettings settings;
    settings.likelihood = Likelihood::Bernoulli;
    LumoVex engine = MakeEngine(settings);
    State state = BernoulliState(engine, problem, used, alpha);
    const State before = state;
    int added = 0, deleted = 0, reestimated = 0;
    engine.PerformAction(state, c.action, c.position, c.candidate, c.new_alpha,
                         problem.basis, problem.basis.col(c.candidate), added,
                         deleted, reestimated);
    EXPECT_TRUE(arma::approx_equal(state.s_in, before.s_in, "absdiff", 0.0));
    EXPECT_TRUE(arma::approx_equal(state.q_in, before.q_in, "absdiff", 0.0));
    EXPECT_TRUE(state.basis_phi.is_empty());
    EXPECT_TRUE(arma::all(state.used == c.used_after));
    EXPECT_TRUE(arma::approx_equal(state.alpha, c.alpha_after, "absdiff", 0.0));
    EXPECT_TRUE(arma::approx_equal(state.phi, problem.basis.cols(c.used_after),
                                   "absdiff", 0.0));

    const arma::vec& w = before.bernoulli_weights;
    const arma::mat old_phi = before.phi;
    const arma::mat new_phi = problem.basis.cols(c.used_after);
    const arma::mat new_precision =
        new_phi.t() * arma::diagmat(w) * new_phi + arma::diagmat(c.alpha_after);
    // The updates keep b = H mu fixed, as the Gaussian ones keep
    // b = beta Phi^T t: the new mean is H'^-1 b' with b' = H mu restricted to
    // the new selection, and for an addition extended by the new function's
    // Q_i + phi_i^T W Phi mu (its Gaussian counterpart is beta phi_i^T t).
    const arma::mat old_precision =
        old_phi.t() * arma::diagmat(w) * old_phi + arma::diagmat(before.alpha);
    arma::vec right = old_precision * before.mu;
    if (c.action == Action::Add) {
      right = arma::join_cols(
          right, arma::vec{before.q_in[c.candidate] +
                           arma::dot(problem.basis.col(c.candidate),
                                     w % (old_phi * before.mu))});
    } else if (c.action == Action::Delete) {
      right.shed_row(c.position);
    }
    const arma::vec expected_mu = arma::solve(new_precision, right);
    // 1e-10: both sides solve M x M systems with condition below 1e3.
    EXPECT_LT(RelativeError(state.sigma, arma::inv_sympd(new_precision)),
              1e-10);
    EXPECT_LT(RelativeError(state.mu, expected_mu), 1e-10);
  }
}

TEST(PerformAction, OtherActionsChangeNothing) {
  const BernoulliProblem problem;
  EngineSettings settings;
  settings.likelihood = Likelihood::Bernoulli;
  LumoVex engine = MakeEngine(settings);
  const State before =
      BernoulliState(engine, problem, arma::uvec{4, 1}, arma::vec{0.5, 0.8});
  for (const Action action : {Action::NoAction, Action::Terminate,
                              Action::NoiseOnly, Action::AlignmentSkip}) {
    SCOPED_TRACE(static_cast<int>(action));
    State state = before;
    int added = 0, deleted = 0, reestimated = 0;
    engine.PerformAction(state, action, 0, 6, 1.0, problem.basis,
                         problem.basis.col(6), added, deleted, reestimated);
    EXPECT_EQ(added + deleted + reestimated, 0);
    EXPECT_TRUE(arma::all(state.used == before.used));
    EXPECT_TRUE(arma::approx_equal(state.sigma, before.sigma, "absdiff", 0.0));
    EXPECT_TRUE(arma::approx_equal(state.mu, before.mu, "absdiff", 0.0));
  }
  // A failed addition is not counted.
  State state = before;
  int added = 0, deleted = 0, reestimated = 0;
  EXPECT_THROW(
      engine.PerformAction(state, Action::Add, 0, 99, 1.0, problem.basis,
                           problem.basis.col(6), added, deleted, reestimated),
      std::out_of_range);
  EXPECT_EQ(added, 0);
}

TEST(PostActionUpdate, OnlyModelChangesCount) {
  const GaussianProblem problem;
  const arma::mat basis_targets = problem.basis.t() * problem.targets;
  for (const Likelihood likelihood :
       {Likelihood::Gaussian, Likelihood::Bernoulli}) {
    EngineSettings settings;
    settings.likelihood = likelihood;
    settings.verbose = true;
    LumoVex engine = MakeEngine(settings);
    arma::vec gamma;
    double log_ml = 0.0;
    const State before =
        DenseState(problem.basis, problem.targets, arma::uvec{3, 0},
                   arma::vec{2.0, 1.5}, problem.beta, gamma, log_ml);
    for (const Action action : {Action::NoAction, Action::Terminate,
                                Action::NoiseOnly, Action::AlignmentSkip}) {
      SCOPED_TRACE(static_cast<int>(action));
      State state = before;
      arma::vec gamma_after = gamma;
      double log_ml_after = log_ml, delta_ml = -0.5;
      int update_count = 0;
      EXPECT_EQ(CapturedStdout([&] {
                  engine.UpdateAfterAction(state, action, problem.basis,
                                           problem.targets, basis_targets,
                                           log_ml_after, gamma_after, delta_ml,
                                           update_count);
                }),
                "");
      EXPECT_EQ(update_count, 0);
      EXPECT_EQ(delta_ml, -0.5);
      EXPECT_EQ(log_ml_after, log_ml);
      EXPECT_TRUE(arma::approx_equal(gamma_after, gamma, "absdiff", 0.0));
      EXPECT_TRUE(
          arma::approx_equal(state.factor, before.factor, "absdiff", 0.0));
      EXPECT_TRUE(
          arma::approx_equal(state.s_out, before.s_out, "absdiff", 0.0));
    }
  }
}

// The gain is applied as given, a decrease or NaN too, and nothing is
// printed whatever the verbosity: the loop acts on no gain <= 0, so a
// decrease can only come from a caller's own prediction.
TEST(PostActionUpdate, GaussianAppliesThePredictedGainSilently) {
  const GaussianProblem problem;
  const arma::mat basis_targets = problem.basis.t() * problem.targets;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const bool verbose : {false, true}) {
    for (const double predicted : {-0.5, nan, 0.25}) {
      SCOPED_TRACE(std::to_string(predicted) + (verbose ? " verbose" : ""));
      EngineSettings settings;
      settings.verbose = verbose;
      LumoVex engine = MakeEngine(settings);
      arma::vec gamma;
      double log_ml = 0.0;
      State state =
          DenseState(problem.basis, problem.targets, arma::uvec{3, 0},
                     arma::vec{2.0, 1.5}, problem.beta, gamma, log_ml);
      const double log_ml_before = log_ml;
      double delta_ml = predicted;
      int update_count = 0;
      EXPECT_EQ(CapturedStdout([&] {
                  engine.UpdateAfterAction(
                      state, Action::Reestimate, problem.basis, problem.targets,
                      basis_targets, log_ml, gamma, delta_ml, update_count);
                }),
                "");
      EXPECT_EQ(update_count, 1);
      if (std::isnan(predicted)) {
        EXPECT_TRUE(std::isnan(log_ml));
      } else {
        EXPECT_EQ(log_ml, log_ml_before + predicted);
      }
    }
  }
}

// Bernoulli measures the change by a full recomputation and never warns.
TEST(PostActionUpdate, BernoulliTakesTheRecomputedEvidence) {
  const BernoulliProblem problem;
  EngineSettings settings;
  settings.likelihood = Likelihood::Bernoulli;
  settings.verbose = true;
  LumoVex engine = MakeEngine(settings);
  const arma::uvec used = {4, 1};
  const arma::vec alpha = {0.5, 0.8};
  State state = BernoulliState(engine, problem, used, alpha);
  const arma::mat basis_targets = problem.basis.t() * problem.targets;
  const double exact =
      engine
          .ComputeFullStatistics(problem.basis, state.phi, problem.targets,
                                 used, arma::mat(), arma::vec(basis_targets),
                                 arma::vec(2, arma::fill::zeros), alpha,
                                 std::numeric_limits<double>::quiet_NaN())
          .log_ml;
  double log_ml = exact + 10.0;  // as if the previous value had been higher
  double delta_ml = 123.0;
  arma::vec gamma;
  int update_count = 0;
  EXPECT_EQ(CapturedStdout([&] {
              engine.UpdateAfterAction(state, Action::Reestimate, problem.basis,
                                       problem.targets, basis_targets, log_ml,
                                       gamma, delta_ml, update_count);
            }),
            "");
  // The mode search starts from the mode itself, so it ends there again to
  // the optimiser's tolerance.
  EXPECT_NEAR(log_ml, exact, 1e-8 * std::abs(exact));
  EXPECT_NEAR(delta_ml, -10.0, 1e-8 * std::abs(exact));
  EXPECT_EQ(update_count, 1);
  EXPECT_EQ(gamma.n_elem, 2u);
}

// The check the driver holds a chosen gain against: the change of the
// evidence an action makes, against the dense evidence of the selection
// before and after it (N x N covariances, no shared code).
TEST(ExactGain, IsTheChangeOfTheDenseEvidence) {
  const arma::mat basis = lumo_vex_test::UnitColumnBasis(40, 30, 21);
  const arma::vec targets = lumo_vex_test::GaussianTargets(
      basis, arma::uvec{1, 4, 9}, arma::vec{1.0, -0.7, 0.5}, 0.2, 121);
  const arma::mat basis_targets = basis.t() * targets;
  const double beta = 20.0;
  const arma::uvec used = {4, 9, 1};
  const arma::vec alpha = {0.8, 3.0, 1.5};
  arma::vec gamma;
  double log_ml = 0.0;
  const State state =
      DenseState(basis, targets, used, alpha, beta, gamma, log_ml);
  const auto dense = [&](const arma::uvec& selection, const arma::vec& a) {
    return DenseGaussianReference(basis, targets, selection, a, beta)
               .log_evidence +
           40.0 * kHalfLog2Pi;
  };
  struct Case {
    const char* what;
    Action action;
    arma::uword candidate, position;
    double new_alpha;
    arma::uvec used_after;
    arma::vec alpha_after;
  };
  const Case cases[] = {
      {"re-estimate", Action::Reestimate, 9, 1, 0.4, used, {0.8, 0.4, 1.5}},
      {"deletion", Action::Delete, 4, 0, 0.0, {9, 1}, {3.0, 1.5}},
      {"addition",
       Action::Add,
       13,
       0,
       2.5,
       {4, 9, 1, 13},
       {0.8, 3.0, 1.5, 2.5}},
  };
  // The same evidences from the samples and from their statistics alone
  // (a basis without rows, as a run on statistics has).
  GramProducts statistics;
  statistics.gram = basis.t() * basis;
  statistics.basis_targets = basis_targets.col(0);
  statistics.targets_sum_squares = arma::dot(targets, targets);
  const arma::mat no_rows(0, basis.n_cols);
  const arma::vec no_targets;
  const InnerProducts from_samples(basis, targets, nullptr);
  const InnerProducts from_statistics(no_rows, no_targets, &statistics);
  const struct {
    const char* what;
    const InnerProducts& products;
    const arma::mat& basis;
  } sources[] = {{"samples", from_samples, basis},
                 {"statistics", from_statistics, no_rows}};
  for (const auto& source : sources) {
    SCOPED_TRACE(source.what);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const ExactChange change =
          ExactGain(state, source.products, source.basis, basis_targets, 40.0,
                    c.action, c.candidate, c.position, c.new_alpha);
      const double before = dense(used, alpha);
      EXPECT_NEAR(change.before, before, 1e-10 * std::abs(before));
      EXPECT_NEAR(change.gain, dense(c.used_after, c.alpha_after) - before,
                  1e-10 * std::abs(before));
    }
  }
}

}  // namespace
}  // namespace lumo_vex
