// LumoVex: sparse Bayesian learning with the fast sequential
// marginal-likelihood algorithm. One engine object holds the settings of a kind
// of fit; every successful Inference() replaces its result members.
#pragma once

#include <armadillo>

#include <cstdint>
#include <functional>
#include <optional>

namespace lumo_vex {

// Rows read through passes, for the reweighted Bernoulli route (below).
class RowSource;

enum class Likelihood : std::int32_t {
  Gaussian = 0,   // regression with Gaussian noise of precision beta
  Bernoulli = 1,  // binary classification, logistic link, Laplace approximation
  Poisson = 2,    // counts, log link, Laplace approximation (reweighted route)
};

// The numeric values are part of the interface: they are stored in the
// per-candidate action vector and printed as act=%d in the iteration line.
enum class Action : std::int32_t {
  NoAction = 0,
  Reestimate = 1,
  Add = 2,
  Delete = 3,
  Terminate = 4,
  NoiseOnly = 5,      // termination deferred by a noise re-estimation
  AlignmentSkip = 6,  // addition deferred: the column aligns with a
                      // selected one
};

// Posterior mode of the logistic model and the upper Cholesky factor U of the
// Hessian of the negative log posterior there (U^T U = H).
struct LaplaceModeResult {
  arma::vec mu;
  arma::mat hessian_chol;
};

// What the driver knows at the end of an iteration: for progress displays and
// for callers that want to stop a run early.
struct IterationReport {
  int iteration;
  Action action;          // final code of the iteration
  arma::uword candidate;  // the column the chosen action concerned
  arma::uword relevant;   // M after the iteration
  double log_ml;
  double gamma_sum;
  double beta;  // NaN for Bernoulli
  double delta_ml;
  // The reweighted route reports outer steps: the actions of the step's
  // inner run (0 for the sequential loop).
  int inner_actions = 0;
};

class Run;

class LumoVex {
 public:
  // Everything one recomputation from scratch knows about a selection.
  struct FullStatisticsResult {
    arma::vec mu;                  // M, posterior mean (Bernoulli: mode)
    arma::mat sigma;               // M x M, posterior covariance
    arma::vec s_in;                // K, sparsity factors S_k
    arma::vec q_in;                // K, quality factors Q_k
    arma::vec s_out;               // K, s_k: S_k with column k itself left out
    arma::vec q_out;               // K, q_k likewise
    arma::vec factor;              // K, q_k^2 - s_k
    arma::mat weighted_basis_phi;  // K x M, basis^T B phi
    arma::vec bernoulli_weights;   // N for Bernoulli, empty for Gaussian
    double log_ml;                 // without the -(N/2) log(2 pi) constant
    arma::vec gamma;               // M, 1 - alpha_m sigma_mm
  };

  // The complete mutable state of one run. Position j of alpha, mu, sigma,
  // phi, basis_phi, weighted_basis_phi and used refers to one basis function.
  struct ModelState {
    arma::vec alpha;               // M prior precisions
    arma::mat sigma;               // M x M posterior covariance
    arma::vec mu;                  // M posterior mean (Bernoulli: mode)
    arma::vec s_in;                // K
    arma::vec q_in;                // K
    arma::vec s_out;               // K
    arma::vec q_out;               // K
    arma::mat basis_phi;           // K x M basis^T phi (Gaussian only)
    arma::mat weighted_basis_phi;  // K x M
    arma::mat phi;                 // N x M selected working columns
    double beta;                   // noise precision; NaN for Bernoulli
    arma::vec bernoulli_weights;   // N, y(1 - y) at the mode (Bernoulli only)
    arma::uvec used;               // M candidate indices in model order
    arma::vec factor;              // K, q_out^2 - s_out
    arma::uvec aligned_in;         // selected partner of each deferral
    arma::uvec aligned_out;        // deferred candidate of each deferral
  };

  LumoVex(Likelihood likelihood, int iterations, bool use_bias, bool verbose,
          bool prioritize_addition, bool prioritize_deletion, bool fixed_noise,
          std::optional<double> noise_std);
  virtual ~LumoVex();

  // Runs the algorithm on basis (N x F, one candidate per column) and targets
  // (N). On success every result member is replaced; on failure none is.
  void Inference(const arma::mat& basis, const arma::vec& targets);

  // The Gaussian fit of Inference(basis, targets) from the data's sufficient
  // statistics alone: gram = basis^T basis (F x F), basis_targets =
  // basis^T targets (F), targets_sum_squares = targets^T targets,
  // targets_sum = the sum of the targets, n_samples = N (for statistics of
  // weighted rows, the sum of the weights) and, read only with
  // use_bias, basis_sums = basis^T 1 (F). The run takes every inner product
  // with the samples from these statistics, so its cost does not depend on
  // N. Results are written as by Inference.
  void InferenceFromStatistics(const arma::mat& gram,
                               const arma::vec& basis_targets,
                               double targets_sum_squares, double targets_sum,
                               double n_samples, const arma::vec& basis_sums);
  // The same, starting from the selection start_idx (columns of gram, with
  // use_bias F for the bias) with the prior precisions start_alpha, on the
  // caller's column scales, instead of from one function. With use_bias the
  // bias joins the start if it is not in it.
  void InferenceFromStatistics(const arma::mat& gram,
                               const arma::vec& basis_targets,
                               double targets_sum_squares, double targets_sum,
                               double n_samples, const arma::vec& basis_sums,
                               const arma::uvec& start_idx,
                               const arma::vec& start_alpha);

  // The Bernoulli fit by the reweighted route: at the Laplace mode of the
  // current selection, the Gaussian problem with rows weighted by
  // y (1 - y), pseudo-targets and unit noise has the same sparsity and
  // quality factors, so a Gaussian run on its weighted statistics moves the
  // selection towards the fixed points of Inference. Each outer step is one
  // such run, warm-started from the current selection, of a few actions at
  // first and four times as many each step after, up to `iterations`; a
  // step whose Laplace evidence falls is retried with a quarter of the
  // actions, down to one (and when even that falls, the run stops). The run
  // has converged (status 0) when a step changes no function and no log
  // precision by more than tolerance, or no step raises the evidence;
  // status 1 when outer_iterations steps did not get there. n_iter counts
  // outer steps, and the trace holds the Laplace evidence after each.
  // Results are written as by Inference.
  // start_idx and start_alpha, when given, replace the one-function start
  // as in InferenceFromStatistics. weights, when given (N finite,
  // non-negative, not all zero), scale each row's term of the
  // log-likelihood: a row of weight k counts as k copies of it, in the
  // mode, the Laplace evidence and the column scales alike.
  void InferenceReweighted(const arma::mat& basis, const arma::vec& targets,
                           int outer_iterations = 100, double tolerance = 1e-3,
                           const arma::uvec& start_idx = arma::uvec(),
                           const arma::vec& start_alpha = arma::vec(),
                           const arma::vec& weights = arma::vec());
  // The same route on rows read through a source (RowSource above): every
  // pass over the rows is the source's, so the rows can be kernel values
  // computed a block at a time or live on other machines. Row weights are
  // the source's too, and are trusted: finite, non-negative, with a
  // positive sum. The column lengths and the first function's weight are
  // then sums over the source's blocks, so results agree with those of the
  // stored basis to rounding. A warm start may also carry the weights its
  // Newton search starts from (start_mean, on the caller's scales, one per
  // entry of start_idx; zeros otherwise) and the inner actions of its first
  // outer step (start_budget; kFirstActions, 4, when 0): an earlier run's
  // relevant_idx, alpha, mean and next_budget continue that run. start_gain
  // (not negative) is added to the gain since the first step that the
  // tolerance measures rises against: what the steps before the start
  // gained, which a run continuing from them would count.
  void InferenceReweighted(const RowSource& rows, int outer_iterations,
                           double tolerance,
                           const arma::uvec& start_idx = arma::uvec(),
                           const arma::vec& start_alpha = arma::vec(),
                           const arma::vec& start_mean = arma::vec(),
                           int start_budget = 0, double start_gain = 0.0);

  ModelState Initialize(const arma::mat& basis, const arma::vec& basis_targets,
                        const arma::vec& targets, double& log_ml,
                        arma::vec& gamma);

  FullStatisticsResult ComputeFullStatistics(
      const arma::mat& basis, const arma::mat& phi, const arma::vec& targets,
      const arma::uvec& used, const arma::mat& basis_phi,
      const arma::vec& basis_targets, const arma::vec& mu_init,
      const arma::vec& alpha, double beta);

  void EvaluateReestimates(ModelState& state, arma::vec& deltas,
                           arma::Col<arma::sword>& actions);
  void EvaluateDeletions(ModelState& state, arma::vec& deltas,
                         arma::Col<arma::sword>& actions);
  void EvaluateAdditions(ModelState& state, arma::vec& deltas,
                         arma::Col<arma::sword>& actions);

  void ProcessAlignmentChecks(ModelState& state, Action& action,
                              arma::uword candidate,
                              const arma::vec& candidate_column,
                              int& alignment_deferrals);

  void PerformAction(ModelState& state, Action action, arma::uword position,
                     arma::uword candidate, double new_alpha,
                     const arma::mat& basis, const arma::vec& candidate_column,
                     int& added, int& deleted, int& reestimated);
  void ReestimateBasis(ModelState& state, arma::uword position,
                       double new_alpha);
  void DeleteBasisFunction(ModelState& state, arma::uword position);
  void AddBasisFunction(ModelState& state, arma::uword candidate,
                        double new_alpha, const arma::mat& basis,
                        const arma::vec& candidate_column);

  void UpdateAfterAction(ModelState& state, Action action,
                         const arma::mat& basis, const arma::vec& targets,
                         const arma::mat& basis_targets, double& log_ml,
                         arma::vec& gamma, double& delta_ml, int& update_count);
  void MaybeUpdateBeta(ModelState& state, const arma::mat& basis,
                       const arma::vec& targets, const arma::mat& basis_targets,
                       double& log_ml, arma::vec& gamma, int& update_count,
                       int iteration, Action& action);

  // Settings, fixed at construction.
  Likelihood likelihood;
  int iterations;
  bool verbose;
  bool use_bias;
  bool fixed_noise;
  std::optional<double> noise_std;
  bool prioritize_addition;
  bool prioritize_deletion;

  // Optional early stop, off by default (tolerance 0): the run also ends,
  // with status 2, once the log marginal likelihood has risen by no more
  // than tolerance times what it gained since its first iteration over the
  // last tolerance_window iterations. Long runs spend most of their iterations
  // on re-estimates that move the evidence by hundredths of a nat; this ends
  // them when the progress left is a small share of the progress made. The
  // stall is tested where the termination test is, so a recomputation of the
  // state (noise or drift) defers it exactly as it defers that test.
  double tolerance = 0.0;
  int tolerance_window = 100;

  // Results of the last successful Inference, on the caller's column scales
  // and ordered by ascending column index.
  arma::uvec relevant_idx;
  arma::vec mean;
  arma::mat covariance;
  arma::vec alpha;
  double beta = 0.0;
  int n_iter = 0;
  // The reweighted route: the inner actions its next outer step would have
  // had, for a warm start that continues the run.
  int next_budget = 0;
  // 0: the termination test ended the run; 1: iteration limit reached;
  // 2: the evidence stalled (tolerance); 3: the iteration hook asked to stop.
  int status = 0;
  arma::vec log_marginal_likelihood_trace;

  // Called at the end of every iteration when set (it is not by default). An
  // exception it throws abandons the run, which then changes no result.
  std::function<void(const IterationReport&)> iteration_hook;
  // For the iteration hook: ends the run after the current iteration, which
  // keeps its results (status 3). Every run starts without a request.
  void RequestStop() { stop_requested_ = true; }
  bool StopRequested() const { return stop_requested_; }
  // Called between the steps of work that runs without iterations of its
  // own (passes over row blocks, mode searches, inner runs) when set; an
  // exception it throws abandons the run likewise.
  std::function<void()> interrupt_hook;

 private:
  bool stop_requested_ = false;
  // A run (run.hpp) holds everything one run changes; it clears the stop
  // request when it starts and reads it after every iteration.
  friend class Run;
};

// Overflow-free logistic helpers, element-wise; none of them clamps.
arma::vec Sigmoid(const arma::vec& a);          // 1 / (1 + e^-a); NaN gives 0
arma::vec Softplus(const arma::vec& a);         // log(1 + e^a); NaN gives 0
arma::vec LogisticWeights(const arma::vec& a);  // y (1 - y); NaN gives NaN

LaplaceModeResult LaplacePosteriorMode(const arma::mat& phi,
                                       const arma::vec& targets,
                                       const arma::vec& mu_init,
                                       const arma::vec& alpha,
                                       Likelihood likelihood);

// One BLAS thread for the engine's OpenBLAS while any engaged limit lives,
// in any thread of the process. A product that a second thread cannot share
// for less than it costs to wake it runs faster on one, and a woken OpenBLAS
// thread spins for a while after each threaded call; the reweighted route
// also needs one thread so that its sums do not depend on the setting.
// Overlapping limits share one setting: the first engaged sets one thread,
// the last to end restores the count the first found, so no order of ending
// (an exception, an interrupt, another thread) leaves the count changed. A
// forked child keeps only the limits its forking thread holds. The count is
// changed nowhere else in the engine; without OpenBLAS it is a no-op.
class OneBlasThread {
 public:
  explicit OneBlasThread(bool engaged = true);
  ~OneBlasThread();
  OneBlasThread(const OneBlasThread&) = delete;
  OneBlasThread& operator=(const OneBlasThread&) = delete;

 private:
  bool engaged_;
};

// Whether a product of this many multiply-adds runs best on one BLAS thread:
// above what OpenBLAS keeps on the calling thread anyway, and below a few
// milliseconds of one core's work.
bool SmallProduct(double multiply_adds);
// Whether a sequential run on a basis of rows x columns runs best on one BLAS
// thread: its iterations are matrix-vector products and small updates, which
// a second thread cannot share for less than it costs to wake it.
bool SmallBasis(double rows, double columns);

// Gaussian kernel values exp(-gamma |x - c|^2) of every column x of points
// (d x n) at every column c of centres (d x k), into values (made n x k; a
// matrix on caller memory of that size is filled in place). The squared
// distance is (|x|^2 + |c|^2) - 2 x.c, floored at 0, from one matrix
// product; with same_points (centres are the points themselves) a point's
// distance to itself is exactly 0.
void RbfKernel(const arma::mat& points, const arma::mat& centres, double gamma,
               bool same_points, arma::mat& values);

// The passes over the rows that the reweighted Bernoulli route makes, and the
// sources that run them. Every pass is a sum over blocks of rows of a term of
// the block (its values in some of the caller's columns, its labels and row
// weights) and of a few K- or M-sized parameters, so the rows can live
// anywhere: in a stored matrix, in inputs whose kernel columns are computed
// a block at a time, or on the machines of a cluster, as long as each place
// adds up its blocks with AddRowBlock and the partial sums are added.
enum class RowPassKind : std::int32_t {
  // Per caller column: sum_n v_n x_nk^2 (vector, F); sum_n v_n (scalar).
  Lengths = 0,
  // working^T (v % (2 t - 1)) over every working column (vector, K).
  Correlations = 1,
  // For the working column used[0], c the column and l the logits of
  // softened labels: (c^T V c, c^T V l) (vector, 2).
  FirstFit = 2,
  // At w over the working columns used: the data term
  // sum_n v_n (softplus(a_n) - t_n a_n) (scalar), the gradient of the
  // data term (vector, M) and the upper triangle of its Hessian (matrix,
  // M x M).
  Evaluate = 3,
  // The weighted Gaussian problem at the mode w of used, with
  // b = v y (1 - y) and z = sqrt(B) t^: t^T B t^ (scalar), the weighted
  // squared lengths of the working columns (vector, K), caller^T B t^ on
  // the caller's scale and the bias's (second, K) and, with
  // full_gram, the upper triangle of working^T B working (matrix, K x K).
  WeightedProblem = 4,
  // Columns `missing` of caller^T B working at the mode w of used, the
  // bias's row included (matrix, K x C).
  GramColumns = 5,
};

// One pass: what it sums and at which parameters. Working column k < F is
// the caller's column k divided by scales[k]; with a bias (scales has F + 1
// entries) working column F is the constant 1 / scales[F].
struct RowPass {
  RowPassKind kind = RowPassKind::Lengths;
  Likelihood likelihood = Likelihood::Bernoulli;  // of the rows' targets
  arma::uword features = 0;                       // F
  arma::vec scales;                               // K; empty for Lengths
  arma::uvec used;         // working columns of the selection
  arma::vec w;             // M weights on the working columns used
  arma::uvec missing;      // GramColumns: the working columns asked for
  bool full_gram = false;  // WeightedProblem: the whole K x K Gram too

  arma::uword WorkingColumns() const { return scales.n_elem; }
  // Whether a block of this pass holds all F caller columns; otherwise it
  // holds BlockColumns() only, in that order.
  bool AllColumns() const {
    return kind != RowPassKind::Evaluate && kind != RowPassKind::FirstFit;
  }
  // The caller's columns among used (the bias left out).
  arma::uvec BlockColumns() const {
    return used.elem(arma::find(used < features));
  }
};

// A pass's sums; the sizes are those of EmptySums.
struct RowSums {
  arma::vec scalar;  // 1
  arma::vec vector;
  arma::vec second;
  arma::mat matrix;
};

// Zero sums of the sizes the pass fills.
RowSums EmptySums(const RowPass& pass);

// Where AddRowBlock adds: the memory of sums of the pass's sizes.
struct RowSumsView {
  double* scalar;
  double* vector;
  double* second;
  double* matrix;
};
inline RowSumsView View(RowSums& sums) {
  return {sums.scalar.memptr(), sums.vector.memptr(), sums.second.memptr(),
          sums.matrix.memptr()};
}

// sums += the pass's terms of a block of `rows` rows: block holds the
// caller's values, column-major with leading dimension ld, in all F
// columns or in BlockColumns() (see RowPass::AllColumns); targets are the
// rows' 0/1 labels and weights their row weights (1 for an unweighted fit).
// Rows are taken in the order given, so a source that splits its rows in the
// same blocks gets the same bits.
void AddRowBlock(const RowPass& pass, const double* block, arma::uword rows,
                 arma::uword ld, const double* targets, const double* weights,
                 RowSumsView sums);

// The rows of a fit, as the passes over them. Run must leave sums (zeroed,
// of the pass's sizes) holding the sum of AddRowBlock over every row, in
// any grouping of the rows.
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual arma::uword Features() const = 0;  // F
  virtual void Run(const RowPass& pass, RowSums& sums) const = 0;
  // Whether a pass costs far more than reading stored rows (kernel values
  // computed on demand, rows on other machines): then each outer step
  // computes the whole weighted Gram matrix in its one pass instead of
  // columns on demand, each of which would cost a pass.
  virtual bool CostlyPasses() const { return true; }
};

}  // namespace lumo_vex

// Negative log posterior of logistic regression with one zero-mean Gaussian
// prior per weight, in the form ensmallen's L-BFGS optimises. Holds a
// reference to phi: the caller's matrix must outlive the object.
class LogisticRegressionWithPriorFunction {
 public:
  LogisticRegressionWithPriorFunction(const arma::mat& phi,
                                      const arma::vec& targets,
                                      const arma::vec& alpha);

  // Writes the gradient at x into gradient and returns the value at x.
  double EvaluateWithGradient(const arma::mat& x, arma::mat& gradient);

 private:
  const arma::mat& phi;
  arma::vec targets;
  arma::vec alpha;

  // Scratch of one evaluation, kept so that evaluations allocate nothing.
  arma::vec linear_predictor;  // N, phi * x
  arma::vec prior;             // M, alpha % x
  arma::vec residual;          // N, sigmoid - targets
  arma::vec softplus;          // N
};
