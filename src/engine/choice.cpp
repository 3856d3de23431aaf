// One action per iteration: the best gain under the priority switches, and
// the test that ends the run.
#include "choice.hpp"

#include <cmath>

namespace lumo_vex {

namespace {

constexpr arma::sword Code(Action action) {
  return static_cast<arma::sword>(action);
}

// Only zeroes gains: the action codes stay, so the caller still sees them.
void ZeroGains(arma::vec& deltas, const arma::Col<arma::sword>& actions,
               Action action) {
  deltas.elem(arma::find(actions == Code(action))).zeros();
}

Action Inverse(Action action) {
  return action == Action::Add ? Action::Delete : Action::Add;
}

}  // namespace

void UndoGuard::Withhold(arma::vec& deltas,
                         arma::Col<arma::sword>& actions) const {
  if (withheld_ == Action::NoAction ||
      actions(withheld_candidate_) != Code(withheld_))
    return;
  deltas(withheld_candidate_) = 0.0;
  actions(withheld_candidate_) = Code(Action::NoAction);
}

void UndoGuard::Record(Action action, arma::uword candidate, double change) {
  if (action != Action::Add && action != Action::Delete) return;
  const Action undo = Inverse(action);
  const bool undid = last_ == undo && last_candidate_ == candidate;
  withheld_ = change > 0.0 || undid ? undo : Action::NoAction;
  withheld_candidate_ = candidate;
  last_ = action;
  last_candidate_ = candidate;
}

Choice ChooseAction(LumoVex& engine, LumoVex::ModelState& state,
                    arma::vec& deltas, arma::Col<arma::sword>& actions,
                    const UndoGuard& guard, const arma::uvec& withheld) {
  const arma::uword K = deltas.n_elem;
  deltas.zeros();
  actions.fill(Code(Action::NoAction));
  engine.EvaluateReestimates(state, deltas, actions);
  engine.EvaluateDeletions(state, deltas, actions);
  engine.EvaluateAdditions(state, deltas, actions);
  // The bias function stays in the model as initialisation put it there.
  if (engine.use_bias) {
    deltas(K - 1) = 0.0;
    actions(K - 1) = Code(Action::NoAction);
  }
  guard.Withhold(deltas, actions);
  deltas.elem(withheld).zeros();
  actions.elem(withheld).fill(Code(Action::NoAction));

  Choice choice;
  const bool has_addition = arma::any(actions == Code(Action::Add));
  choice.has_deletion = arma::any(actions == Code(Action::Delete));
  if (engine.prioritize_addition && has_addition) {
    ZeroGains(deltas, actions, Action::Reestimate);
    if (!engine.prioritize_deletion) ZeroGains(deltas, actions, Action::Delete);
  } else if (engine.prioritize_deletion && choice.has_deletion) {
    ZeroGains(deltas, actions, Action::Reestimate);
    if (!engine.prioritize_addition) ZeroGains(deltas, actions, Action::Add);
  }

  // First largest gain: ties go to the lowest index and NaN never wins.
  choice.best = deltas.index_max();
  choice.action = static_cast<Action>(actions(choice.best));
  choice.delta_ml = deltas(choice.best);
  choice.new_alpha = state.s_out(choice.best) * state.s_out(choice.best) /
                     state.factor(choice.best);

  if (choice.action == Action::Reestimate || choice.action == Action::Delete) {
    choice.position = arma::as_scalar(arma::find(state.used == choice.best, 1));
    if (choice.delta_ml <= 0.0) {
      choice.action = Action::Terminate;
    } else if (choice.action == Action::Reestimate && !choice.has_deletion &&
               std::abs(std::log(choice.new_alpha) -
                        std::log(state.alpha(choice.position))) < 1e-3) {
      // The best move barely changes its precision: converged.
      choice.action = Action::Terminate;
    }
  } else if (choice.delta_ml <= 0.0) {
    choice.action = Action::Terminate;
  }
  return choice;
}

}  // namespace lumo_vex
