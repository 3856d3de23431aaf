// Internal to the engine: the driver's choice of the one action of an
// iteration. The tests' step-by-step loop calls the same function.
#pragma once

#include "lumo_vex/lumo_vex.hpp"

namespace lumo_vex {

// Bernoulli gains are predictions of the Laplace approximation at the current
// mode, and a change predicted to gain can lose once the mode is recomputed;
// the action that undoes it is then predicted to gain in turn, and the run
// would swing between the two models until its budget ends. The guard
// withholds the undo of a candidate's last change when that change gained
// (undoing it can only lose the gain), and after an undo it withholds the
// undone change, until an addition or deletion of another candidate changes
// the model.
class UndoGuard {
 public:
  // Takes the withheld action off the offer: its candidate then carries no
  // action, so it neither competes nor triggers the priority rules.
  void Withhold(arma::vec& deltas, arma::Col<arma::sword>& actions) const;
  // The action performed in an iteration and the change of the recomputed
  // log marginal likelihood it brought.
  void Record(Action action, arma::uword candidate, double change);

 private:
  Action withheld_ = Action::NoAction;
  arma::uword withheld_candidate_ = 0;
  Action last_ = Action::NoAction;
  arma::uword last_candidate_ = 0;
};

struct Choice {
  arma::uword best = 0;  // candidate of the action
  Action action = Action::NoAction;
  double delta_ml = 0.0;     // its predicted gain
  double new_alpha = 0.0;    // s_out^2 / factor of best
  arma::uword position = 0;  // of best in model order (Reestimate, Delete)
  bool has_deletion = false;
};

// Scores every candidate into deltas and actions (K entries each), applies the
// bias rule, the guard and the priority switches, takes the first largest
// gain and runs the termination test. The withheld candidates are taken off
// the offer as the guard's are.
Choice ChooseAction(LumoVex& engine, LumoVex::ModelState& state,
                    arma::vec& deltas, arma::Col<arma::sword>& actions,
                    const UndoGuard& guard,
                    const arma::uvec& withheld = arma::uvec());

}  // namespace lumo_vex
