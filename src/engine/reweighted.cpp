// The Bernoulli fit by the reweighted route. At the Laplace mode w of a
// selection, with B = diag(y (1 - y)) and pseudo-targets
// t^ = Phi w + B^-1 (t - y), the Gaussian problem with rows scaled by
// sqrt(B) and unit noise has posterior mean w, and every candidate's S_k and
// Q_k equal the Bernoulli ones. A Gaussian run on that problem's statistics
// (basis^T B basis, basis^T B t^, t^T B t^) therefore moves towards the same
// fixed points as the sequential loop, and costs one weighted pass over the
// rows plus a K x K problem instead of a pass over the rows per action.
//
// Row weights w scale each row's term of the log-likelihood: its gradient
// and curvature, so B becomes diag(w y (1 - y)), and a row of weight k is k
// copies of the row.
//
// The rows are read a block at a time: no weighted copy of the basis and no
// N x M matrix of the selected columns is held. Blocks have a fixed number
// of rows so that every sum is taken in the same order whatever BLAS's
// thread count.
#include "inner_products.hpp"
#include "likelihood.hpp"
#include "lumo_vex/lumo_vex.hpp"
#include "results.hpp"
#include "run.hpp"
#include "warm_start.hpp"
#include "working_basis.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumo_vex {

namespace {

constexpr arma::uword kBlockRows = 4096;
// The inner actions of the first outer step, and the factor by which each
// accepted step lengthens the next.
constexpr int kFirstActions = 4;
constexpr int kGrowth = 4;

struct FlushStdoutOnExit {
  ~FlushStdoutOnExit() { std::fflush(stdout); }
};

// The caller's basis held in memory, read a block of rows at a time: blocks
// of all F columns in place, blocks of a few columns gathered. With row
// weights the column lengths count a row of weight k k times, so that the
// start and the bias's fixed precision are those of the repeated rows.
class StoredRows : public RowSource {
 public:
  StoredRows(const arma::mat& basis, const arma::vec& targets,
             const arma::vec& weights, const std::function<void()>& interrupt)
      : basis_(basis),
        targets_(targets),
        // Unit weights multiply every term by 1, exactly: the unweighted run.
        weights_(weights.is_empty() ? arma::vec(basis.n_rows, arma::fill::ones)
                                    : weights),
        weighted_(!weights.is_empty()),
        interrupt_(interrupt) {}

  arma::uword Features() const override { return basis_.n_cols; }
  bool CostlyPasses() const override { return false; }

  void Run(const RowPass& pass, RowSums& sums) const override {
    const arma::uword N = basis_.n_rows;
    const arma::uvec columns = pass.BlockColumns();
    arma::mat block;
    for (arma::uword first = 0; first < N; first += kBlockRows) {
      const arma::uword last = std::min(first + kBlockRows, N) - 1;
      const arma::uword count = last - first + 1;
      const double* values = basis_.colptr(0) + first;
      arma::uword ld = N;
      if (!pass.AllColumns()) {
        block.set_size(count, columns.n_elem);
        for (arma::uword j = 0; j < columns.n_elem; ++j)
          block.col(j) = basis_.col(columns[j]).subvec(first, last);
        values = block.memptr();
        ld = count;
      }
      AddRowBlock(pass, values, count, ld, targets_.memptr() + first,
                  weights_.memptr() + first, View(sums));
      if (interrupt_) interrupt_();
    }
  }

  // The working columns' scales from the whole columns (a norm that cannot
  // overflow), and the sum of the row weights.
  void Scales(bool use_bias, arma::vec& scales, double& observations) const {
    const arma::uword F = basis_.n_cols;
    scales.set_size(use_bias ? F + 1 : F);
    if (!weighted_) {
      for (arma::uword j = 0; j < F; ++j)
        scales[j] = ColumnScale(basis_.col(j));
    } else {
      const arma::vec root = arma::sqrt(weights_);
      for (arma::uword j = 0; j < F; ++j) {  // O(N*F)
        const arma::vec column = basis_.col(j) % root;
        scales[j] = ColumnScale(column.col(0));
      }
    }
    observations = arma::accu(weights_);
    if (use_bias) {
      const double rows =
          weighted_ ? observations : static_cast<double>(basis_.n_rows);
      scales[F] = rows > 0.0 ? std::sqrt(rows) : 1.0;
    }
  }

  // The least-squares weight of the first function, from its whole column.
  double FirstWeight(const RowPass& pass) const {
    const arma::uword F = basis_.n_cols;
    const arma::uword column = pass.used[0];
    arma::mat values(basis_.n_rows, 1);
    if (column == F)
      values.fill(1.0 / pass.scales[F]);
    else
      values.col(0) = basis_.col(column) / pass.scales[column];
    const arma::vec start = LaplaceOf(pass.likelihood)->StartTargets(targets_);
    const arma::vec root = arma::sqrt(weights_);
    const arma::vec w = arma::solve(values.each_col() % root, start % root);
    return w[0];
  }

 private:
  const arma::mat& basis_;
  const arma::vec& targets_;
  const arma::vec weights_;
  bool weighted_;
  const std::function<void()>& interrupt_;
};

// What a pass is, in messages.
const char* PassName(RowPassKind kind) {
  switch (kind) {
    case RowPassKind::Lengths:
      return "column lengths";
    case RowPassKind::Correlations:
      return "correlations";
    case RowPassKind::FirstFit:
      return "first fit";
    case RowPassKind::Evaluate:
      return "Newton evaluation";
    case RowPassKind::WeightedProblem:
      return "weighted problem";
    case RowPassKind::GramColumns:
      return "Gram columns";
  }
  return "unknown";
}

// Sums of a pass that rows can have: finite, and sums of squares (the data
// term, a Hessian's or Gram matrix's diagonal, squared lengths) not
// negative.
void CheckSums(const RowPass& pass, const RowSums& sums) {
  bool possible = sums.scalar.is_finite() && sums.vector.is_finite() &&
                  sums.second.is_finite() && sums.matrix.is_finite();
  const auto non_negative = [](const arma::vec& values) {
    return !arma::any(values < 0.0);
  };
  switch (pass.kind) {
    case RowPassKind::Lengths:
      possible = possible && non_negative(sums.vector);
      break;
    case RowPassKind::FirstFit:
      possible = possible && sums.vector[0] >= 0.0;
      break;
    case RowPassKind::Evaluate:
      possible =
          possible && sums.scalar[0] >= 0.0 && non_negative(sums.matrix.diag());
      break;
    case RowPassKind::WeightedProblem:
      possible = possible && sums.scalar[0] >= 0.0 &&
                 non_negative(sums.vector) &&
                 (!pass.full_gram || non_negative(sums.matrix.diag()));
      break;
    case RowPassKind::Correlations:
    case RowPassKind::GramColumns:
      break;
  }
  if (!possible)
    throw std::runtime_error(std::string("InferenceReweighted: the rows' sums "
                                         "of the ") +
                             PassName(pass.kind) +
                             " pass are not finite or not possible (a "
                             "negative sum of squares)");
}

// The Laplace approximation of one selection at its mode.
struct Mode {
  arma::vec mu;
  arma::mat upper;  // U^T U = H = Phi^T B Phi + diag(alpha)
  double log_ml = 0.0;
};

// The objective's value, gradient and Hessian at w in one pass over the
// rows.
struct Evaluation {
  double data = 0.0;  // sum_n w_n (softplus(a_n) - t_n a_n)
  arma::vec gradient;
  arma::mat hessian;
};

// The passes of the route over the rows, through its row source: the column
// scales, each selection's mode and the weighted problem at a mode.
class ReweightedPasses {
 public:
  ReweightedPasses(const RowSource& rows, Likelihood likelihood, bool use_bias,
                   const std::function<void()>& interrupt)
      : rows_(rows),
        stored_(dynamic_cast<const StoredRows*>(&rows)),
        likelihood_(likelihood),
        interrupt_(interrupt) {
    const arma::uword F = rows.Features();
    if (stored_) {
      stored_->Scales(use_bias, scales_, observations_);
    } else {
      RowPass pass;
      pass.kind = RowPassKind::Lengths;
      pass.likelihood = likelihood_;
      pass.features = F;
      const RowSums sums = Run(pass);
      observations_ = sums.scalar[0];
      if (!(observations_ > 0.0) || !std::isfinite(observations_))
        throw std::invalid_argument(
            "InferenceReweighted: the rows' weights must sum to a positive "
            "finite number");
      scales_.set_size(use_bias ? F + 1 : F);
      for (arma::uword j = 0; j < F; ++j)
        scales_[j] = sums.vector[j] > 0.0 ? std::sqrt(sums.vector[j]) : 1.0;
      if (use_bias) scales_[F] = std::sqrt(observations_);
    }
  }

  arma::uword Columns() const { return scales_.n_elem; }
  const arma::vec& Scales() const { return scales_; }
  double Observations() const { return observations_; }

  void Interrupt() const {
    if (interrupt_) interrupt_();
  }

  // A pass over the rows; a source that does not look for interruptions
  // between its blocks is still asked after each pass. Sums that no rows
  // can have, from a source other than the stored basis, are refused: they
  // would steer the run to another model without a sign.
  RowSums Run(const RowPass& pass) const {
    RowSums sums = EmptySums(pass);
    rows_.Run(pass, sums);
    Interrupt();
    if (!stored_) CheckSums(pass, sums);
    return sums;
  }

  RowPass Pass(RowPassKind kind, const arma::uvec& used,
               const arma::vec& w) const {
    RowPass pass;
    pass.kind = kind;
    pass.likelihood = likelihood_;
    pass.features = rows_.Features();
    pass.scales = scales_;
    pass.used = used;
    pass.w = w;
    return pass;
  }

  Evaluation Evaluate(const arma::uvec& used, const arma::vec& alpha,
                      const arma::vec& w) const {
    RowSums sums = Run(Pass(RowPassKind::Evaluate, used, w));
    Evaluation e;
    e.data = sums.scalar[0];
    e.gradient = std::move(sums.vector);
    e.gradient += alpha % w;
    e.hessian = arma::symmatu(sums.matrix);
    e.hessian.diag() += alpha;
    return e;
  }

  // Newton's method with a halving line search from w0. The objective is
  // strictly convex; once the Newton decrement is small the full step is
  // taken without a search (the convergence is quadratic there, and the
  // objective's changes are at rounding level), until the decrement is
  // negligible or no step lowers the objective any more.
  Mode FindMode(const arma::uvec& used, const arma::vec& alpha,
                const arma::vec& w0) const {
    constexpr int kMaxNewton = 100;
    arma::vec w = w0;
    Evaluation e = Evaluate(used, alpha, w);
    double objective = e.data + 0.5 * arma::dot(alpha, arma::square(w));
    arma::mat upper;
    double previous_decrement = arma::datum::inf;
    for (int step = 0; step < kMaxNewton; ++step) {
      if (!arma::chol(upper, e.hessian))
        throw std::runtime_error("chol(): decomposition failed");
      const arma::vec direction = arma::solve(
          arma::trimatu(upper),
          arma::solve(arma::trimatl(upper.t()), e.gradient));  // O(M^2)
      const double decrement = arma::dot(e.gradient, direction);
      const double scale = 1.0 + std::abs(objective);
      // Converged, or, close to the mode where each step should square the
      // decrement, at the rounding floor where steps no longer shrink it.
      const bool close = decrement < 1e-10 * scale;
      if (!(decrement > 1e-24 * scale) ||
          (close && !(decrement < 0.5 * previous_decrement)))
        break;
      previous_decrement = decrement;
      if (close) {
        w -= direction;
        e = Evaluate(used, alpha, w);
        objective = e.data + 0.5 * arma::dot(alpha, arma::square(w));
        continue;
      }
      bool moved = false;
      for (double length = 1.0; length > 1e-10; length *= 0.5) {
        const arma::vec trial = w - length * direction;
        Evaluation trial_e = Evaluate(used, alpha, trial);
        const double trial_objective =
            trial_e.data + 0.5 * arma::dot(alpha, arma::square(trial));
        if (trial_objective <= objective) {
          w = trial;
          e = std::move(trial_e);
          objective = trial_objective;
          moved = true;
          break;
        }
      }
      if (!moved) break;
    }
    if (!arma::chol(upper, e.hessian))
      throw std::runtime_error("chol(): decomposition failed");
    Mode mode;
    mode.mu = w;
    mode.upper = upper;
    mode.log_ml = -e.data - 0.5 * arma::dot(alpha, arma::square(w));
    mode.log_ml += 0.5 * arma::accu(arma::log(alpha));
    mode.log_ml -= arma::accu(arma::log(upper.diag()));
    return mode;
  }

  // The weighted Gaussian problem at the mode w of `used`, on unit-length
  // weighted columns: in one pass over the rows, the weighted squared
  // lengths (working^T B working's diagonal), working^T B t^ and
  // t^T B t^. Rows that are cheap to read give the columns of
  // working^T B working when the inner run first reads them, a pass each (a
  // run reads those of its selection and of its additions, a few dozen of
  // K); rows that are costly to read, or a step whose run is likely to read
  // many columns (whole_gram, chosen by the step before), give all of it in
  // the same pass. Returns the weighted columns' lengths. The columns read
  // later go into `storage`, the K x K matrix of an earlier step when the
  // caller keeps it: a fresh one costs a page fault per 4 KiB on first
  // touch, more than zeroing one already mapped (at K = 3000 about a tenth
  // of a balanced fit's time).
  GramProducts WeightedProblem(const arma::uvec& used, const arma::vec& w,
                               bool whole_gram, arma::vec& lengths,
                               arma::mat& storage) const {
    const arma::uword K = Columns();
    RowPass pass = Pass(RowPassKind::WeightedProblem, used, w);
    pass.full_gram = whole_gram || rows_.CostlyPasses();
    // The whole matrix comes from the pass's own sums.
    if (pass.full_gram) storage.reset();
    RowSums sums = Run(pass);
    arma::vec squared = std::move(sums.vector);
    arma::vec products = std::move(sums.second);
    products /= scales_;
    lengths = arma::sqrt(squared);
    lengths.elem(arma::find(squared <= 0.0)).ones();

    GramProducts problem;
    problem.basis_targets = products / lengths;
    problem.targets_sum_squares = sums.scalar[0];
    if (pass.full_gram) {
      problem.gram = arma::symmatu(sums.matrix);  // O(K^2)
      problem.gram.each_col() /= lengths;
      problem.gram.each_row() /= lengths.t();
      problem.gram.diag() = squared / arma::square(lengths);
      return problem;
    }
    problem.gram = std::move(storage);
    problem.gram.zeros(K, K);  // O(K^2)
    problem.gram.diag() = squared / arma::square(lengths);
    const ReweightedPasses& run = *this;
    const arma::vec column_lengths = lengths;
    problem.fill = [&run, pass, column_lengths](const arma::uvec& missing,
                                                arma::mat& gram) {
      RowPass columns_pass = pass;
      columns_pass.kind = RowPassKind::GramColumns;
      columns_pass.full_gram = false;
      columns_pass.missing = missing;
      arma::mat columns = std::move(run.Run(columns_pass).matrix);
      columns.each_col() /= run.Scales();
      columns.each_col() /= column_lengths;
      columns.each_row() /= column_lengths.elem(missing).t();
      gram.cols(missing) = columns;
    };
    return problem;
  }

  // The first function as a run of the sequential loop picks it: the bias,
  // or the column best aligned with the class contrast, with the least-
  // squares fit of softened logits as the weight (rows weighted, as
  // repeated rows would count).
  void FirstFunction(bool use_bias, arma::uvec& used, arma::vec& alpha,
                     arma::vec& w) const {
    const arma::uword K = Columns();
    arma::uword selected = K - 1;
    if (!use_bias) {
      const RowSums sums =
          Run(Pass(RowPassKind::Correlations, arma::uvec(), arma::vec()));
      selected = arma::index_max(arma::abs(sums.vector));
    }
    used = {selected};
    const RowPass pass = Pass(RowPassKind::FirstFit, used, arma::vec());
    if (stored_) {
      w = {stored_->FirstWeight(pass)};
    } else {
      const RowSums sums = Run(pass);
      w = {sums.vector[1] / sums.vector[0]};
    }
    alpha.set_size(1);
    if (use_bias) {
      alpha[0] = std::numeric_limits<double>::epsilon();
    } else {
      alpha[0] = FirstPrecision(w[0]);
    }
  }

 private:
  const RowSource& rows_;
  const StoredRows* stored_;
  Likelihood likelihood_;
  const std::function<void()>& interrupt_;
  arma::vec scales_;
  double observations_ = 0.0;
};

// What the outer loop reads of an inner run: its model on the unweighted
// working scales, how it ended, and its actions and additions.
struct InnerOutcome {
  arma::uvec relevant_idx;
  arma::vec alpha;
  arma::vec mean;
  int status = 1;
  int n_iter = 0;
  int actions = 0;
  int additions = 0;
};

bool SameModel(const arma::uvec& used, const arma::vec& alpha,
               const arma::uvec& next_used, const arma::vec& next_alpha,
               double tolerance) {
  if (used.n_elem != next_used.n_elem) return false;
  const arma::uvec order = arma::sort_index(used);
  const arma::uvec next_order = arma::sort_index(next_used);
  if (arma::any(used.elem(order) != next_used.elem(next_order))) return false;
  const arma::vec moved = arma::abs(arma::log(next_alpha.elem(next_order)) -
                                    arma::log(alpha.elem(order)));
  return arma::all(moved < tolerance);
}

// One fit by the reweighted route: the selection, its precisions and its
// mode, the inner Gaussian engine and the trace, with the outer loop's steps
// as methods. Execute is the whole fit: Start, then Iterate while Due, then
// Finish.
class ReweightedRun {
 public:
  ReweightedRun(LumoVex& engine, const ReweightedPasses& passes,
                double tolerance)
      : engine_(engine),
        passes_(passes),
        tolerance_(tolerance),
        // Gaussian, unit noise, the bias held as the loop holds it, deciding
        // as the sequential loop decides.
        inner_(Likelihood::Gaussian, engine.iterations, engine.use_bias, false,
               engine.prioritize_addition, engine.prioritize_deletion, true,
               1.0),
        kept_results_(inner_),
        // A row of weight k counts as k observations.
        summary_{passes.Observations(), 0.0} {
    inner_.iteration_hook = [this](const IterationReport& report) {
      if (report.action == Action::Reestimate || report.action == Action::Add ||
          report.action == Action::Delete)
        ++inner_actions_;
      if (report.action == Action::Add) ++inner_additions_;
      if (engine_.interrupt_hook) engine_.interrupt_hook();
    };
  }
  // The inner engine's hook holds this run.
  ReweightedRun(const ReweightedRun&) = delete;
  ReweightedRun& operator=(const ReweightedRun&) = delete;

  void Execute(int outer_iterations, const arma::uvec& start_idx,
               const arma::vec& start_alpha, const arma::vec& start_mean,
               int start_budget, double start_gain) {
    start_gain_ = start_gain;
    Start(start_idx, start_alpha, start_mean, start_budget);
    while (Due(outer_iterations)) Iterate();
    Finish();
  }

  // The first selection: a warm start's, or the first function as the
  // sequential loop picks it; and its mode, searched from the warm start's
  // weights when it brings them (an earlier run's mode on the same or like
  // rows is nearer this one's than zero weights are).
  void Start(const arma::uvec& start_idx, const arma::vec& start_alpha,
             const arma::vec& start_mean, int start_budget) {
    arma::vec w;
    if (!start_idx.is_empty() || !start_alpha.is_empty()) {
      CheckWarmStart("InferenceReweighted", start_idx, start_alpha,
                     passes_.Columns());
      if (!start_mean.is_empty() &&
          (start_mean.n_elem != start_idx.n_elem || !start_mean.is_finite()))
        throw std::invalid_argument(
            "InferenceReweighted: start_mean must hold a finite weight for "
            "each entry of start_idx");
      ScaleWarmStart(start_idx, start_alpha, passes_.Scales(), engine_.use_bias,
                     used_, alpha_);
      w.zeros(used_.n_elem);
      if (!start_mean.is_empty())
        w.head(start_idx.n_elem) =
            start_mean % passes_.Scales().elem(start_idx);
    } else {
      passes_.FirstFunction(engine_.use_bias, used_, alpha_, w);
    }
    mode_ = passes_.FindMode(used_, alpha_, w);
    start_log_ml_ = mode_.log_ml;
    if (start_budget > 0) next_budget_ = start_budget;
  }

  bool Due(int outer_iterations) const {
    return step_ < outer_iterations && !ended_;
  }

  // One outer step: the weighted problem at the mode, then inner runs from
  // the selection, each accepted only if the Laplace evidence does not fall.
  void Iterate() {
    arma::vec weighted_scales;
    const GramProducts products = passes_.WeightedProblem(
        used_, mode_.mu, whole_gram_, weighted_scales, gram_storage_);
    const double previous = mode_.log_ml;
    const int iterations = engine_.iterations;
    const int planned = std::min(iterations, next_budget_);
    int budget = planned;
    bool whole = false;  // accepted with the budget planned for it
    // The retries of the step are prefixes of its first run (see
    // InnerRun): that run keeps its model at each budget a retry can have,
    // and a retry reads it instead of running again.
    std::vector<InnerOutcome> kept;
    InnerOutcome inner;
    while (true) {
      const auto found = std::find_if(
          kept.begin(), kept.end(),
          [budget](const auto& run) { return run.n_iter == budget; });
      if (found != kept.end())
        inner = std::move(*found);
      else
        inner = InnerRun(products, weighted_scales, budget, kept);
      // The inner run's results are on the unweighted working scales.
      if (SameModel(used_, alpha_, inner.relevant_idx, inner.alpha,
                    tolerance_)) {
        End(kConverged);
        break;
      }
      Mode next = passes_.FindMode(inner.relevant_idx, inner.alpha, inner.mean);
      if (next.log_ml >=
          mode_.log_ml - 1e-10 * (1.0 + std::abs(mode_.log_ml))) {
        used_ = inner.relevant_idx;
        alpha_ = inner.alpha;
        mode_ = std::move(next);
        next_budget_ =
            budget > iterations / kGrowth ? iterations : budget * kGrowth;
        whole = budget == planned;
        break;
      }
      // A single action is what the sequential loop would take here; when
      // even that lowers the evidence, no step of this route raises it.
      if (budget == 1) {
        End(kConverged);
        break;
      }
      // A run that ended by itself after n_iter iterations is repeated,
      // action for action, by any budget of at least n_iter: the retry
      // starts below that.
      const int used = inner.status == 1 ? budget : inner.n_iter;
      budget = NextRetry(budget);
      while (budget > 1 && budget >= used) budget = NextRetry(budget);
    }
    inner_actions_ = inner.actions;
    // The next run's Gram matrix: whole, by the symmetric product in the
    // weighted pass (N K^2 flops), when that run is likely to add a
    // sixteenth of the columns (this run's additions, scaled to the next
    // budget when this one ran out of iterations) or the selection is most of
    // them; otherwise the selection's columns in one pass (2 N K M flops)
    // and each addition's in a pass of its own.
    gram_storage_ = std::move(products.gram);  // for the next step's problem
    const arma::uword K = passes_.Columns();
    double expected = inner.additions;
    if (inner.status == 1)  // the run reached its budget of iterations
      expected *= static_cast<double>(next_budget_) / budget;
    whole_gram_ =
        16.0 * expected > static_cast<double>(K) || 2 * used_.n_elem > K;
    trace_.push_back(mode_.log_ml);
    step_actions_.push_back(inner_actions_);
    // The sequential loop's tolerance, tested after whole steps only: a step
    // the retries cut short gains little for its few actions, not because
    // the evidence has levelled off.
    if (whole && engine_.tolerance > 0.0 &&
        RiseOverActions(engine_.tolerance_window) <=
            engine_.tolerance * (trace_.back() - trace_.front() + start_gain_))
      End(kStalled);
    Report(previous);
    ++step_;
    // The caller's hook asked for the run to end here, with its results.
    if (engine_.StopRequested() && !ended_) End(kRequested);
  }

  // The rise of the evidence over the latest steps that together took at
  // least `window` inner actions, as the sequential loop measures it over
  // its last `window` iterations; NaN until the steps have taken that many.
  double RiseOverActions(int window) const {
    int actions = 0;
    for (std::size_t j = trace_.size(); j-- > 0;) {
      actions += step_actions_[j];
      if (actions >= window)
        return trace_.back() - (j == 0 ? start_log_ml_ : trace_[j - 1]);
    }
    return arma::datum::nan;
  }

  // The step's progress line and the caller's hook.
  void Report(double previous) const {
    if (engine_.verbose)
      std::printf("Outer %3d: M=%3llu, L=%.6f, actions=%d%s\n", step_,
                  static_cast<unsigned long long>(used_.n_elem),
                  mode_.log_ml / summary_.n_samples, inner_actions_,
                  ended_ && status_ == kConverged ? " (converged)" : "");
    if (engine_.iteration_hook) {
      arma::mat upper_inv = arma::inv(arma::trimatu(mode_.upper));
      const double gamma_sum =
          arma::accu(1.0 - alpha_ % arma::sum(arma::square(upper_inv), 1));
      IterationReport report{step_,
                             ended_ ? Action::Terminate : Action::NoAction,
                             0,
                             used_.n_elem,
                             mode_.log_ml,
                             gamma_sum,
                             std::numeric_limits<double>::quiet_NaN(),
                             mode_.log_ml - previous};
      report.inner_actions = inner_actions_;
      engine_.iteration_hook(report);
    }
  }

  // The budget of the retry after a run of `budget` iterations lowered the
  // evidence.
  static int NextRetry(int budget) { return std::max(1, budget / 4); }

  // An inner run of `budget` iterations from the selection on the step's
  // weighted problem. A run with a budget of b iterations takes, action for
  // action, the first b of a longer run from the same start (nothing in an
  // iteration depends on the budget, and the runs of a step read the same
  // cached Gram columns): so this run keeps, in `kept`,
  // its model after each number of iterations that a retry can have as its
  // budget, as that retry would return it.
  InnerOutcome InnerRun(const GramProducts& products,
                        const arma::vec& weighted_scales, int budget,
                        std::vector<InnerOutcome>& kept) {
    WarmStart start{used_, alpha_ / arma::square(weighted_scales.elem(used_))};
    inner_.iterations = budget;
    inner_actions_ = 0;
    inner_additions_ = 0;
    std::vector<int> retries;
    for (int retry = budget; retry > 1;) {
      retry = NextRetry(retry);
      retries.push_back(retry);
    }
    const Run::Observer keep = [&](const Run& run) {
      const int done = run.iteration();
      if (run.ended() ||
          std::find(retries.begin(), retries.end(), done) == retries.end())
        return;
      WriteResults(kept_results_, run.state(), weighted_scales, run.trace(),
                   done, run.status());
      kept.push_back(Outcome(kept_results_));
    };
    RunOnGram(inner_, products, summary_, weighted_scales, &start, &keep);
    return Outcome(inner_);
  }

  // What the outer loop reads of an inner run's results.
  InnerOutcome Outcome(const LumoVex& run) const {
    return {run.relevant_idx, run.alpha,      run.mean,        run.status,
            run.n_iter,       inner_actions_, inner_additions_};
  }

  // The summary line and the engine's results, mapped as the loop maps them.
  void Finish() {
    if (engine_.verbose)
      std::printf("%s after %d outer steps\n", kEndings[status_], step_);
    LumoVex::ModelState state;
    state.used = used_;
    state.mu = mode_.mu;
    const arma::mat upper_inv = arma::inv(arma::trimatu(mode_.upper));
    state.sigma = upper_inv * upper_inv.t();
    state.alpha = alpha_;
    state.beta = std::numeric_limits<double>::quiet_NaN();
    WriteResults(engine_, state, passes_.Scales(), trace_, step_, status_);
    engine_.next_budget = next_budget_;
  }

 private:
  LumoVex& engine_;
  const ReweightedPasses& passes_;
  double tolerance_;
  LumoVex inner_;
  LumoVex kept_results_;  // where InnerRun writes the models it keeps
  int inner_actions_ = 0;
  int inner_additions_ = 0;
  SampleSummary summary_;
  arma::uvec used_;
  arma::vec alpha_;
  Mode mode_;
  // The first steps move the weights most, so the inner runs start short
  // and lengthen: a step's budget is kGrowth times that of the step before
  // it, from kFirstActions, up to `iterations`. Whole inner runs from the
  // first step reach optima several nats below the sequential loop's on
  // kernel problems; short first steps follow its course.
  int next_budget_ = kFirstActions;
  std::vector<double> trace_;
  std::vector<int> step_actions_;  // the inner actions of each step
  bool whole_gram_ = false;
  arma::mat gram_storage_;  // the last step's K x K Gram matrix, reused
  double start_log_ml_ = 0.0;
  double start_gain_ = 0.0;  // what the steps before a warm start gained
  // The engine's status codes, and the summary line of each.
  static constexpr int kConverged = 0;
  static constexpr int kStalled = 2;
  static constexpr int kRequested = 3;
  static constexpr const char* kEndings[] = {
      "Converged", "Reached maximum outer steps",
      "Stalled (the evidence rose by at most tolerance)", "Stopped (asked to)"};
  bool ended_ = false;
  int status_ = 1;  // the iteration limit, until the run ends otherwise
  int step_ = 0;

  void End(int status) {
    ended_ = true;
    status_ = status;
  }
};

// The settings the route runs with, checked before it reads any row.
void CheckReweightedSettings(const LumoVex& engine, int outer_iterations,
                             double tolerance) {
  if (!LaplaceOf(engine.likelihood))
    throw std::invalid_argument(
        "InferenceReweighted: the reweighted route fits a Bernoulli or "
        "Poisson model");
  if (outer_iterations < 1)
    throw std::invalid_argument(
        "InferenceReweighted: outer_iterations must be at least 1");
  if (!(tolerance > 0.0))
    throw std::invalid_argument(
        "InferenceReweighted: tolerance must be positive");
  if (engine.iterations < 1)
    throw std::invalid_argument(
        "InferenceReweighted: iterations (the actions of one outer step) "
        "must be at least 1");
}

}  // namespace

void LumoVex::InferenceReweighted(const arma::mat& basis,
                                  const arma::vec& targets,
                                  int outer_iterations, double tolerance,
                                  const arma::uvec& start_idx,
                                  const arma::vec& start_alpha,
                                  const arma::vec& weights) {
  CheckReweightedSettings(*this, outer_iterations, tolerance);
  if (targets.n_elem != basis.n_rows)
    throw std::logic_error(arma::arma_incompat_size_string(
        basis.n_rows, basis.n_cols, targets.n_elem, 1,
        "matrix multiplication"));
  if (basis.n_rows == 0)
    throw std::invalid_argument("InferenceReweighted: no samples");
  if (!weights.is_empty()) {
    if (weights.n_elem != basis.n_rows)
      throw std::invalid_argument(
          "InferenceReweighted: weights has " + std::to_string(weights.n_elem) +
          " entries for " + std::to_string(basis.n_rows) + " rows");
    if (!weights.is_finite() || arma::any(weights < 0.0))
      throw std::invalid_argument(
          "InferenceReweighted: weights must be finite and non-negative");
    if (!arma::any(weights > 0.0))
      throw std::invalid_argument("InferenceReweighted: weights are all zero");
  }
  // A negative or non-finite count has no probability under the model.
  if (likelihood == Likelihood::Poisson &&
      (!targets.is_finite() || arma::any(targets < 0.0)))
    throw std::invalid_argument(
        "InferenceReweighted: Poisson targets must be finite counts >= 0");
  const StoredRows rows(basis, targets, weights, interrupt_hook);
  InferenceReweighted(rows, outer_iterations, tolerance, start_idx,
                      start_alpha);
}

void LumoVex::InferenceReweighted(const RowSource& rows, int outer_iterations,
                                  double tolerance, const arma::uvec& start_idx,
                                  const arma::vec& start_alpha,
                                  const arma::vec& start_mean, int start_budget,
                                  double start_gain) {
  CheckReweightedSettings(*this, outer_iterations, tolerance);
  if (start_budget < 0)
    throw std::invalid_argument(
        "InferenceReweighted: start_budget must not be negative");
  if (!(start_gain >= 0.0) || !std::isfinite(start_gain))
    throw std::invalid_argument(
        "InferenceReweighted: start_gain must be finite and not negative");
  if (rows.Features() == 0 && !use_bias)
    throw std::invalid_argument("InferenceReweighted: no columns");
  FlushStdoutOnExit flush_stdout;
  stop_requested_ = false;
  // The route's many small products (matrix-vector products over blocks of
  // rows, the inner run's K x M products) are split differently among BLAS
  // threads, and the run's decisions follow the last bits; one thread for the
  // run's duration keeps its result the same whatever the thread setting.
  const OneBlasThread single_thread;
  const ReweightedPasses passes(rows, likelihood, use_bias, interrupt_hook);
  ReweightedRun(*this, passes, tolerance)
      .Execute(outer_iterations, start_idx, start_alpha, start_mean,
               start_budget, start_gain);
}

}  // namespace lumo_vex
