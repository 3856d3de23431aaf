// Closed-form gain in log marginal likelihood of the one action that suits
// each candidate. The three eligible sets are disjoint, so each operation
// writes only its own candidates' entries of deltas and actions.
#include "lumo_vex/lumo_vex.hpp"

#include <cmath>

namespace lumo_vex {

namespace {

// Separates "relevant" (factor above it) from "irrelevant" candidates.
constexpr double kZeroFactor = 1e-12;

constexpr arma::sword Code(Action action) {
  return static_cast<arma::sword>(action);
}

}  // namespace

void LumoVex::EvaluateReestimates(ModelState& state, arma::vec& deltas,
                                  arma::Col<arma::sword>& actions) {
  for (arma::uword position = 0; position < state.used.n_elem; ++position) {
    const arma::uword k = state.used(position);
    const double factor = state.factor(k);
    if (!(factor > kZeroFactor)) continue;
    const double new_alpha = state.s_out(k) * state.s_out(k) / factor;
    const double delta_inverse = 1.0 / new_alpha - 1.0 / state.alpha(position);
    const double q = state.q_in(k);
    const double scaled_s = state.s_in(k) * delta_inverse + 1.0;
    deltas(k) = ((q * q * delta_inverse) / scaled_s - std::log(scaled_s)) / 2.0;
    actions(k) = Code(Action::Reestimate);
  }
}

void LumoVex::EvaluateDeletions(ModelState& state, arma::vec& deltas,
                                arma::Col<arma::sword>& actions) {
  // The last remaining function is never offered for deletion: the model
  // must not become empty.
  if (state.used.n_elem <= 1) return;
  for (arma::uword position = 0; position < state.used.n_elem; ++position) {
    const arma::uword k = state.used(position);
    if (!(state.factor(k) <= kZeroFactor)) continue;
    const double a = state.alpha(position);
    const double s = state.s_out(k);
    const double q = state.q_out(k);
    deltas(k) = -0.5 * (q * q / (s + a) - std::log(s / a + 1.0));
    actions(k) = Code(Action::Delete);
  }
}

void LumoVex::EvaluateAdditions(ModelState& state, arma::vec& deltas,
                                arma::Col<arma::sword>& actions) {
  arma::umat eligible = state.factor > kZeroFactor;  // NaN compares false
  eligible.elem(state.used).zeros();
  // Deferred candidates wait until their aligned partner leaves the model.
  eligible.elem(state.aligned_out).zeros();
  for (arma::uword k = 0; k < eligible.n_elem; ++k) {
    if (!eligible[k]) continue;
    const double q = state.q_in(k);
    const double ratio = q * q / state.s_in(k);
    deltas(k) = 0.5 * ((ratio - 1.0) - std::log(ratio));
    actions(k) = Code(Action::Add);
  }
}

}  // namespace lumo_vex
