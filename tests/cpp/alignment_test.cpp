// Near-duplicate columns: an addition almost parallel to a selected column is
// deferred, and the deferral is undone when that selected column leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fixtures.hpp"
#include "lumo_vex/lumo_vex.hpp"

namespace lumo_vex {
namespace {

using State = LumoVex::ModelState;
using lumo_vex_test::CapturedStdout;
using lumo_vex_test::EngineSettings;
using lumo_vex_test::MakeEngine;

arma::vec Unit(arma::uword n, arma::uword i) {
  arma::vec e(n, arma::fill::zeros);
  e[i] = 1.0;
  return e;
}

TEST(AlignmentChecks, DefersAnAdditionAlignedWithSelectedColumns) {
  const arma::uword N = 5;
  // Selected columns in model order: e0 (column 10), e3 (column 11), and a
  // column 12 at angle theta from e0 with cos(theta) = 0.9996, which is
  // aligned with e0 itself.
  const double theta = std::acos(0.9996);
  const arma::vec tilted =
      std::cos(theta) * Unit(N, 0) + std::sin(theta) * Unit(N, 1);
  State state;
  state.phi = arma::join_rows(Unit(N, 0), Unit(N, 3), tilted);
  state.used = {10, 11, 12};
  // One pair from an earlier deferral: new pairs go after it.
  state.aligned_in = {11};
  state.aligned_out = {4};

  const auto Cosine = [&](double p) {
    return arma::vec(p * Unit(N, 0) + std::sqrt(1.0 - p * p) * Unit(N, 2));
  };
  struct Case {
    const char* what;
    arma::vec column;
    arma::uvec new_in;  // partners appended, in model order
  };
  const Case cases[] = {
      {"duplicate of a selected column", Unit(N, 3), {11}},
      {"negated selected column", -Unit(N, 3), {11}},
      // Halfway between e0 and the tilted column: cos(theta/2) > 0.999 with
      // both, so one pair per partner, in model order.
      {"aligned with two",
       std::cos(theta / 2) * Unit(N, 0) + std::sin(theta / 2) * Unit(N, 1),
       {10, 12}},
      // p = 0.999 * 1 + 0 exactly: the threshold itself is not aligned
      // (the tilted column gives 0.999 * 0.9996, further below).
      {"cosine exactly 0.999", Cosine(0.999), {}},
      {"cosine just above 0.999", Cosine(std::nextafter(0.999, 1.0)), {10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool verbose : {false, true}) {
      EngineSettings settings;
      settings.verbose = verbose;
      LumoVex engine = MakeEngine(settings);
      State after = state;
      Action action = Action::Add;
      int deferrals = 3;
      EXPECT_EQ(CapturedStdout([&] {
                  engine.ProcessAlignmentChecks(after, action, 7, c.column,
                                                deferrals);
                }),
                "");
      const bool deferred = !c.new_in.is_empty();
      EXPECT_EQ(action, deferred ? Action::AlignmentSkip : Action::Add);
      EXPECT_EQ(deferrals, deferred ? 4 : 3);  // once per call, not per pair
      const arma::uvec in = arma::join_cols(state.aligned_in, c.new_in);
      const arma::uvec out = arma::join_cols(
          state.aligned_out, arma::uvec(c.new_in.n_elem, arma::fill::value(7)));
      EXPECT_TRUE(arma::all(after.aligned_in == in)) << after.aligned_in.t();
      EXPECT_TRUE(arma::all(after.aligned_out == out)) << after.aligned_out.t();
    }
  }
  // Only additions are checked: a re-estimation of a parallel column passes.
  State after = state;
  Action action = Action::Reestimate;
  int deferrals = 0;
  EngineSettings settings;
  settings.verbose = true;
  MakeEngine(settings).ProcessAlignmentChecks(after, action, 11, Unit(N, 3),
                                              deferrals);
  EXPECT_EQ(action, Action::Reestimate);
  EXPECT_EQ(deferrals, 0);
  EXPECT_EQ(after.aligned_in.n_elem, 1u);
}

TEST(AlignmentChecks, DeletionReinstatesFromTheBack) {
  State state;
  state.phi = arma::eye(4, 4);
  state.used = {7, 3, 9, 2};
  state.aligned_in = {7, 3, 9, 3};
  state.aligned_out = {10, 11, 12, 13};
  struct Case {
    const char* what;
    arma::uword deleted;
    bool verbose;
    const char* output;
    arma::uvec in, out;
  };
  // clang-format off
  const Case cases[] = {
      {"partner of pairs 1 and 3", 3, true,
       "Alignment reinstatement of 3\nAlignment reinstatement of 1\n",
       {7, 9}, {10, 12}},
      {"quietly", 3, false, "", {7, 9}, {10, 12}},
      {"partner of pair 0", 7, true, "Alignment reinstatement of 0\n",
       {3, 9, 3}, {11, 12, 13}},
      {"partner of no pair", 2, true, "", {7, 3, 9, 3}, {10, 11, 12, 13}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineSettings settings;
    settings.verbose = c.verbose;
    LumoVex engine = MakeEngine(settings);
    State after = state;
    Action action = Action::Delete;
    int deferrals = 2;
    EXPECT_EQ(CapturedStdout([&] {
                engine.ProcessAlignmentChecks(after, action, c.deleted,
                                              state.phi.col(1), deferrals);
              }),
              c.output);
    EXPECT_EQ(action, Action::Delete);
    EXPECT_EQ(deferrals, 2);
    EXPECT_TRUE(arma::all(after.aligned_in == c.in)) << after.aligned_in.t();
    EXPECT_TRUE(arma::all(after.aligned_out == c.out)) << after.aligned_out.t();
    EXPECT_TRUE(arma::all(after.used == state.used));  // the deletion is later
  }
}

// A deferred candidate is not offered for addition while its partner stays,
// and is offered again once its last partner has been deleted.
TEST(AlignmentChecks, ReinstatedCandidateIsOfferedAgain) {
  State state;
  state.phi = arma::eye(3, 3);
  state.used = {0, 1, 2};
  state.alpha = {1.0, 1.0, 1.0};
  state.factor = {-1.0, -1.0, -1.0, 2.0, 2.0};
  state.s_in = arma::vec(5, arma::fill::ones);
  state.q_in = {1.0, 1.0, 1.0, 2.0, 2.0};
  state.s_out = state.s_in;
  state.q_out = state.q_in;
  // Candidate 3 aligned with 0 and 2, candidate 4 with 1.
  state.aligned_in = {0, 2, 1};
  state.aligned_out = {3, 3, 4};
  LumoVex engine = MakeEngine();
  const auto Offered = [&](arma::uword k) {
    arma::vec deltas(5, arma::fill::zeros);
    arma::Col<arma::sword> actions(5, arma::fill::zeros);
    engine.EvaluateAdditions(state, deltas, actions);
    return actions[k] == static_cast<arma::sword>(Action::Add) &&
           deltas[k] > 0.0;
  };
  EXPECT_FALSE(Offered(3));
  EXPECT_FALSE(Offered(4));
  int deferrals = 0;
  Action action = Action::Delete;
  engine.ProcessAlignmentChecks(state, action, 0, state.phi.col(0), deferrals);
  EXPECT_FALSE(Offered(3));  // still waits for column 2
  action = Action::Delete;
  engine.ProcessAlignmentChecks(state, action, 2, state.phi.col(2), deferrals);
  EXPECT_TRUE(Offered(3));
  EXPECT_FALSE(Offered(4));
}

// End to end: a copy and a scaled negative of a relevant column. Once the
// copy becomes attractive (its original needs more weight after a second
// column enters) both are deferred instead of added. A deferral leaves the
// model as it was, so with the noise fixed the run ends with exactly the
// model of the same data without the two extra columns, two iterations later.
TEST(AlignmentChecks, InferenceDefersDuplicateAndNegatedColumns) {
  // c and g overlap negatively, so with g in the model c explains more.
  const arma::mat random = lumo_vex_test::UnitColumnBasis(30, 4, 41);
  arma::vec c = random.col(0);
  arma::vec g =
      random.col(1) - (arma::dot(random.col(0), random.col(1)) + 0.5) * c;
  g /= arma::norm(g);
  const arma::mat plain =
      arma::join_rows(arma::join_rows(c, g), random.cols(2, 3));
  const arma::mat with_copies = arma::join_rows(plain, 2.0 * c, -3.0 * c);
  arma::vec targets = lumo_vex_test::GaussianTargets(
      plain, arma::uvec{0, 1}, arma::vec{1.2, 1.0}, 0.05, 42);

  EngineSettings settings;
  settings.iterations = 100;
  settings.verbose = true;
  settings.prioritize_addition = true;
  settings.fixed_noise = true;
  settings.noise_std = 0.05;
  LumoVex engine = MakeEngine(settings);
  const std::string plain_output =
      CapturedStdout([&] { engine.Inference(plain, targets); });
  const arma::uvec relevant = engine.relevant_idx;
  const arma::vec mean = engine.mean;
  const arma::vec alpha = engine.alpha;
  const arma::mat covariance = engine.covariance;
  const arma::vec trace = engine.log_marginal_likelihood_trace;
  const int n_iter = engine.n_iter;

  const std::string output =
      CapturedStdout([&] { engine.Inference(with_copies, targets); });

  EXPECT_THAT(plain_output, testing::Not(testing::HasSubstr("Alignment")));
  EXPECT_THAT(output, testing::HasSubstr("Alignment deferrals: 2\nTotal of "));
  EXPECT_TRUE(arma::all(engine.relevant_idx == relevant))
      << engine.relevant_idx.t();
  EXPECT_EQ(engine.n_iter, n_iter + 2);
  EXPECT_TRUE(arma::approx_equal(engine.mean, mean, "reldiff", 1e-12));
  EXPECT_TRUE(arma::approx_equal(engine.alpha, alpha, "reldiff", 1e-12));
  EXPECT_TRUE(
      arma::approx_equal(engine.covariance, covariance, "reldiff", 1e-12));
  // The trace repeats its value in the two deferred iterations (and both
  // runs repeat it in their final, terminating iteration).
  const auto Deduplicate = [](arma::vec values, int& repeats) {
    repeats = 0;
    for (arma::uword i = values.n_elem - 1; i > 0; --i)
      if (values[i] == values[i - 1]) {
        values.shed_row(i);
        ++repeats;
      }
    return values;
  };
  int repeats = 0, plain_repeats = 0;
  const arma::vec deduplicated =
      Deduplicate(engine.log_marginal_likelihood_trace, repeats);
  const arma::vec plain_deduplicated = Deduplicate(trace, plain_repeats);
  EXPECT_EQ(repeats, plain_repeats + 2);
  EXPECT_TRUE(
      arma::approx_equal(deduplicated, plain_deduplicated, "reldiff", 1e-12));
}

}  // namespace
}  // namespace lumo_vex
