// Keeps near-duplicate columns out of the model: an addition almost parallel
// to a selected column is deferred until that column is deleted.
#include "lumo_vex/lumo_vex.hpp"
#include "inner_products.hpp"
#include "run.hpp"

#include <cmath>
#include <cstdio>

namespace lumo_vex {

namespace {

// |cosine| between two unit-length columns above which they count as aligned.
constexpr double kAlignment = 0.999;

void Append(arma::uvec& list, arma::uword value) {
  list.insert_rows(list.n_elem, arma::uvec{value});
}

}  // namespace

void Run::ProcessAlignmentChecks(Action& action, arma::uword candidate,
                                 const arma::vec& candidate_column) {
  ModelState& state = state_;
  if (action == Action::Add) {
    // Unit-length columns: the inner products are the cosines.
    const arma::vec cosines = Products().Selected(
        state.phi, state.used, candidate, candidate_column);  // O(N*M)
    bool aligned = false;
    for (arma::uword position = 0; position < cosines.n_elem; ++position) {
      if (!(std::abs(cosines[position]) > kAlignment)) continue;
      Append(state.aligned_in, state.used(position));
      Append(state.aligned_out, candidate);
      aligned = true;
    }
    if (aligned) {
      action = Action::AlignmentSkip;
      ++counters_.alignment_deferrals;
    }
  } else if (action == Action::Delete) {
    // From the back, so that every printed position is the pair's position
    // as it stood when the call began.
    const arma::uvec pairs = arma::find(state.aligned_in == candidate);
    for (arma::uword i = pairs.n_elem; i-- > 0;) {
      const arma::uword pair = pairs[i];
      state.aligned_in.shed_row(pair);
      state.aligned_out.shed_row(pair);
      if (engine_.verbose)
        std::printf("Alignment reinstatement of %llu\n",
                    static_cast<unsigned long long>(pair));
    }
  }
}

void LumoVex::ProcessAlignmentChecks(ModelState& state, Action& action,
                                     arma::uword candidate,
                                     const arma::vec& candidate_column,
                                     int& alignment_deferrals) {
  const arma::mat no_basis;
  const arma::vec no_targets;
  Run run(*this, no_basis, no_targets);
  const Lent<ModelState> lent_state(state, run.state());
  const Lent<int> lent_count(alignment_deferrals,
                             run.counters().alignment_deferrals);
  run.ProcessAlignmentChecks(action, candidate, candidate_column);
}

}  // namespace lumo_vex
