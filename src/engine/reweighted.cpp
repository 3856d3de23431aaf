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
#include "logistic.hpp"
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
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
void dsyrk_(const char* uplo, const char* trans, const arma::blas_int* n,
            const arma::blas_int* k, const double* alpha, const double* a,
            const arma::blas_int* lda, const double* beta, double* c,
            const arma::blas_int* ldc, arma::blas_len uplo_len,
            arma::blas_len trans_len);
}

// OpenBLAS's thread control, when the BLAS underneath is OpenBLAS.
extern "C" {
__attribute__((weak)) void openblas_set_num_threads(int threads);
__attribute__((weak)) int openblas_get_num_threads(void);
}

namespace lumo_vex {

namespace {

// The route's many small products (matrix-vector products over blocks of
// rows, the inner run's K x M products) are split differently among BLAS
// threads, and the run's decisions follow the last bits; one thread for the
// run's duration keeps its result the same whatever the thread setting.
class SingleBlasThread {
 public:
  SingleBlasThread() {
    if (openblas_get_num_threads && openblas_set_num_threads) {
      threads_ = openblas_get_num_threads();
      openblas_set_num_threads(1);
    }
  }
  ~SingleBlasThread() {
    if (threads_ > 0) openblas_set_num_threads(threads_);
  }
  SingleBlasThread(const SingleBlasThread&) = delete;
  SingleBlasThread& operator=(const SingleBlasThread&) = delete;

 private:
  int threads_ = 0;
};

constexpr arma::uword kBlockRows = 4096;
// The inner actions of the first outer step, and the factor by which each
// accepted step lengthens the next.
constexpr int kFirstActions = 4;
constexpr int kGrowth = 4;

struct FlushStdoutOnExit {
  ~FlushStdoutOnExit() { std::fflush(stdout); }
};

// The unit-length working columns (the caller's, then the bias) of a block
// of rows, built from the caller's basis on demand. With row weights the
// lengths count a row of weight k k times, so that the start and the bias's
// fixed precision are those of the repeated rows.
class WorkingRows {
 public:
  WorkingRows(const arma::mat& basis, bool use_bias, const arma::vec& weights)
      : basis_(basis), use_bias_(use_bias) {
    const arma::uword F = basis.n_cols;
    scales_.set_size(use_bias ? F + 1 : F);
    if (weights.is_empty()) {
      for (arma::uword j = 0; j < F; ++j)
        scales_[j] = ColumnScale(basis.col(j));
    } else {
      const arma::vec root = arma::sqrt(weights);
      for (arma::uword j = 0; j < F; ++j) {  // O(N*F)
        const arma::vec column = basis.col(j) % root;
        scales_[j] = ColumnScale(column.col(0));
      }
    }
    if (use_bias) {
      const double rows = weights.is_empty() ? static_cast<double>(basis.n_rows)
                                             : arma::accu(weights);
      scales_[F] = rows > 0.0 ? std::sqrt(rows) : 1.0;
    }
  }

  arma::uword Rows() const { return basis_.n_rows; }
  const arma::mat& Basis() const { return basis_; }
  arma::uword Columns() const { return scales_.n_elem; }
  const arma::vec& Scales() const { return scales_; }

  // Rows first .. last of the working columns `columns`, into block.
  void Block(arma::uword first, arma::uword last, const arma::uvec& columns,
             arma::mat& block) const {
    const arma::uword F = basis_.n_cols;
    block.set_size(last - first + 1, columns.n_elem);
    for (arma::uword j = 0; j < columns.n_elem; ++j) {
      const arma::uword column = columns[j];
      if (column == F)  // the bias
        block.col(j).fill(1.0 / scales_[F]);
      else
        block.col(j) = basis_.col(column).subvec(first, last) / scales_[column];
    }
  }

  // All K working columns of rows first .. last.
  void Block(arma::uword first, arma::uword last, arma::mat& block) const {
    const arma::uword F = basis_.n_cols;
    block.set_size(last - first + 1, Columns());
    if (F > 0) {
      block.head_cols(F) = basis_.rows(first, last);
      block.head_cols(F).each_row() /= scales_.head(F).t();
    }
    if (use_bias_) block.col(F).fill(1.0 / scales_[F]);
  }

 private:
  const arma::mat& basis_;
  bool use_bias_;
  arma::vec scales_;
};

// c += a^T a on the upper triangle (BLAS syrk: half the work of a general
// product, and no copy of a^T).
void AddUpperGram(const arma::mat& a, arma::mat& c) {  // O(rows*K^2 / 2)
  const char uplo = 'U';
  const char trans = 'T';
  const auto n = static_cast<arma::blas_int>(a.n_cols);
  const auto k = static_cast<arma::blas_int>(a.n_rows);
  const double one = 1.0;
  const auto lda = std::max<arma::blas_int>(k, 1);
  const auto ldc = std::max<arma::blas_int>(n, 1);
  if (n == 0 || k == 0) return;
  dsyrk_(&uplo, &trans, &n, &k, &one, a.memptr(), &lda, &one, c.memptr(), &ldc,
         1, 1);
}

// out (F x cols, leading dimension out_rows) += basis.rows(first, first +
// count - 1)^T * right, where right is count x cols: BLAS reads the block of
// rows in place (leading dimension N), so no copy of the caller's basis is
// made.
void MultiplyTransposed(const arma::mat& basis, arma::uword first,
                        arma::uword count, const double* right,
                        arma::uword cols, double* out, arma::uword out_rows) {
  const char trans_a = 'T';
  const char trans_b = 'N';
  const auto m = static_cast<arma::blas_int>(basis.n_cols);
  const auto n = static_cast<arma::blas_int>(cols);
  const auto k = static_cast<arma::blas_int>(count);
  const auto lda = static_cast<arma::blas_int>(basis.n_rows);
  const auto ldc = static_cast<arma::blas_int>(out_rows);
  const double one = 1.0;
  if (m == 0 || n == 0 || k == 0) return;
  if (n == 1) {  // a product's packing of the block would cost more
    const arma::blas_int step = 1;
    arma::blas::gemv(&trans_a, &k, &m, &one, basis.colptr(0) + first, &lda,
                     right, &step, &one, out, &step);
    return;
  }
  arma::blas::gemm(&trans_a, &trans_b, &m, &n, &k, &one,
                   basis.colptr(0) + first, &lda, right, &k, &one, out, &ldc);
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

class ReweightedRun {
 public:
  ReweightedRun(const WorkingRows& rows, const arma::vec& targets,
                const arma::vec& weights,
                const std::function<void()>& interrupt)
      : rows_(rows),
        targets_(targets),
        weights_(weights),
        interrupt_(interrupt) {}

  void Interrupt() const {
    if (interrupt_) interrupt_();
  }

  Evaluation Evaluate(const arma::uvec& used, const arma::vec& alpha,
                      const arma::vec& w) const {
    const arma::uword M = used.n_elem;
    Evaluation e;
    e.gradient.zeros(M);
    e.hessian.zeros(M, M);
    arma::mat block;
    for (arma::uword first = 0; first < rows_.Rows(); first += kBlockRows) {
      const arma::uword last = std::min(first + kBlockRows, rows_.Rows()) - 1;
      rows_.Block(first, last, used, block);
      const arma::vec t = targets_.subvec(first, last);
      const arma::vec row_weights = weights_.subvec(first, last);
      const arma::vec a = block * w;  // O(rows*M)
      arma::vec sigmoid;
      arma::vec softplus;
      EvaluateLogisticTerms(a, sigmoid, softplus);
      e.data += arma::accu(row_weights % (softplus - t % a));
      e.gradient += block.t() * (row_weights % (sigmoid - t));  // O(rows*M)
      const arma::vec root = arma::sqrt(row_weights % LogisticWeights(a));
      block.each_col() %= root;
      AddUpperGram(block, e.hessian);  // O(rows*M^2 / 2)
      Interrupt();
    }
    e.gradient += alpha % w;
    e.hessian = arma::symmatu(e.hessian);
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
  // t^T B t^; the columns of working^T B working when the inner run first
  // reads them, a pass each (a run reads those of its selection and of its
  // additions, a few dozen of K). Returns the weighted columns' lengths.
  GramProducts WeightedProblem(const arma::uvec& used, const arma::vec& w,
                               arma::vec& lengths) const {
    const arma::uword K = rows_.Columns();
    const arma::uword N = rows_.Rows();
    const arma::mat& basis = rows_.Basis();
    const arma::uword F = basis.n_cols;
    const arma::vec& scales = rows_.Scales();
    auto weights = std::make_shared<arma::vec>(N);
    arma::vec squared(K, arma::fill::zeros);
    arma::vec products(K, arma::fill::zeros);
    double sum_squares = 0.0;
    arma::mat block;
    for (arma::uword first = 0; first < N; first += kBlockRows) {
      const arma::uword last = std::min(first + kBlockRows, N) - 1;
      const arma::uword count = last - first + 1;
      rows_.Block(first, last, used, block);
      const arma::vec t = targets_.subvec(first, last);
      const arma::vec row_weights = weights_.subvec(first, last);
      const arma::vec a = block * w;  // O(rows*M)
      const arma::vec logistic = LogisticWeights(a);
      const arma::vec b = row_weights % logistic;
      const arma::vec logistic_root = arma::sqrt(logistic);
      const arma::vec root = arma::sqrt(b);
      weights->subvec(first, last) = b;
      // sqrt(B) t^ = sqrt(w) (sqrt(b) a + (t - y) / sqrt(b)) with
      // b = y (1 - y); for 0/1 labels the second term is e^(-a/2) or
      // -e^(a/2), which stays finite where b underflows, and a row of
      // weight 0 adds nothing.
      const arma::vec y = Sigmoid(a);
      arma::vec z(count);
      for (arma::uword n = 0; n < count; ++n) {
        double surprise;
        if (t[n] == 1.0)
          surprise = std::exp(-0.5 * a[n]);
        else if (t[n] == 0.0)
          surprise = -std::exp(0.5 * a[n]);
        else
          surprise = (t[n] - y[n]) / logistic_root[n];
        z[n] = std::sqrt(row_weights[n]) * (logistic_root[n] * a[n] + surprise);
      }
      sum_squares += arma::dot(z, z);
      const arma::vec weighted_targets = root % z;  // B t^
      MultiplyTransposed(basis, first, count, weighted_targets.memptr(), 1,
                         products.memptr(), K);  // O(rows*F)
      for (arma::uword k = 0; k < F; ++k) {      // O(rows*F)
        const double* column = basis.colptr(k) + first;
        double sum = 0.0;
        for (arma::uword n = 0; n < count; ++n)
          sum += b[n] * (column[n] * column[n]);
        squared[k] += sum;
      }
      if (K > F) {
        squared[F] += arma::accu(b);
        products[F] += arma::accu(weighted_targets);
      }
      Interrupt();
    }
    squared /= arma::square(scales);
    products /= scales;
    lengths = arma::sqrt(squared);
    lengths.elem(arma::find(squared <= 0.0)).ones();

    GramProducts problem;
    problem.gram.zeros(K, K);  // O(K^2)
    problem.gram.diag() = squared / arma::square(lengths);
    problem.basis_targets = products / lengths;
    problem.targets_sum_squares = sum_squares;
    const WorkingRows& rows = rows_;
    const std::function<void()>& interrupt = interrupt_;
    const arma::vec column_lengths = lengths;
    problem.fill = [&rows, &interrupt, weights, column_lengths](
                       const arma::uvec& missing, arma::mat& gram) {
      const arma::mat& basis = rows.Basis();
      const arma::uword n_rows = rows.Rows();
      const arma::uword F = basis.n_cols;
      const arma::uword C = missing.n_elem;
      arma::mat columns(rows.Columns(), C, arma::fill::zeros);
      arma::mat block;
      for (arma::uword first = 0; first < n_rows; first += kBlockRows) {
        const arma::uword last = std::min(first + kBlockRows, n_rows) - 1;
        rows.Block(first, last, missing, block);
        block.each_col() %= weights->subvec(first, last);
        MultiplyTransposed(basis, first, block.n_rows, block.memptr(), C,
                           columns.memptr(), columns.n_rows);  // O(rows*F*C)
        if (rows.Columns() > F) columns.row(F) += arma::sum(block, 0);
        if (interrupt) interrupt();
      }
      columns.each_col() /= rows.Scales();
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
    const arma::uword K = rows_.Columns();
    const arma::vec contrast = 2.0 * targets_ - 1.0;
    arma::uword selected = K - 1;
    if (!use_bias) {
      arma::vec correlations(K, arma::fill::zeros);
      arma::mat block;
      for (arma::uword first = 0; first < rows_.Rows(); first += kBlockRows) {
        const arma::uword last = std::min(first + kBlockRows, rows_.Rows()) - 1;
        rows_.Block(first, last, block);
        correlations +=
            block.t() * (weights_.subvec(first, last) %
                         contrast.subvec(first, last));  // O(rows*K)
      }
      selected = arma::index_max(arma::abs(correlations));
    }
    used = {selected};
    arma::mat column;
    rows_.Block(0, rows_.Rows() - 1, used, column);  // O(N)
    const arma::vec p = (0.9 * contrast + 1.0) * 0.5;
    const arma::vec logits = arma::log(p / (1.0 - p));
    const arma::vec root = arma::sqrt(weights_);
    w = arma::solve(column.each_col() % root, logits % root);
    alpha.set_size(1);
    if (use_bias) {
      alpha[0] = std::numeric_limits<double>::epsilon();
    } else {
      const double weight = w[0] == 0.0 ? 1.0 : w[0];
      alpha[0] = std::clamp(1.0 / (weight * weight), 1e-3, 1e3);
    }
  }

 private:
  const WorkingRows& rows_;
  const arma::vec& targets_;
  const arma::vec& weights_;
  const std::function<void()>& interrupt_;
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

}  // namespace

void LumoVex::InferenceReweighted(const arma::mat& basis,
                                  const arma::vec& targets,
                                  int outer_iterations, double tolerance,
                                  const arma::uvec& start_idx,
                                  const arma::vec& start_alpha,
                                  const arma::vec& weights) {
  if (likelihood != Likelihood::Bernoulli)
    throw std::invalid_argument(
        "InferenceReweighted: the reweighted route fits a Bernoulli model");
  if (outer_iterations < 1)
    throw std::invalid_argument(
        "InferenceReweighted: outer_iterations must be at least 1");
  if (!(tolerance > 0.0))
    throw std::invalid_argument(
        "InferenceReweighted: tolerance must be positive");
  if (iterations < 1)
    throw std::invalid_argument(
        "InferenceReweighted: iterations (the actions of one outer step) "
        "must be at least 1");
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
  FlushStdoutOnExit flush_stdout;
  const SingleBlasThread single_thread;

  const WorkingRows rows(basis, use_bias, weights);
  const arma::uword K = rows.Columns();
  if (K == 0) throw std::invalid_argument("InferenceReweighted: no columns");
  const arma::vec& scales = rows.Scales();
  // Unit weights multiply every term by 1, exactly: the unweighted run.
  const arma::vec row_weights =
      weights.is_empty() ? arma::vec(basis.n_rows, arma::fill::ones) : weights;
  const ReweightedRun run(rows, targets, row_weights, interrupt_hook);

  arma::uvec used;
  arma::vec alpha;
  arma::vec w;
  if (!start_idx.is_empty() || !start_alpha.is_empty()) {
    CheckWarmStart("InferenceReweighted", start_idx, start_alpha, K);
    ScaleWarmStart(start_idx, start_alpha, scales, use_bias, used, alpha);
    w.zeros(used.n_elem);
  } else {
    run.FirstFunction(use_bias, used, alpha, w);
  }
  Mode mode = run.FindMode(used, alpha, w);

  // The inner runs: Gaussian, unit noise, the bias held as the loop holds
  // it, deciding as the sequential loop decides.
  LumoVex inner(Likelihood::Gaussian, iterations, use_bias, false,
                prioritize_addition, prioritize_deletion, true, 1.0);
  int inner_actions = 0;
  inner.iteration_hook = [&](const IterationReport& report) {
    if (report.action == Action::Reestimate || report.action == Action::Add ||
        report.action == Action::Delete)
      ++inner_actions;
    if (interrupt_hook) interrupt_hook();
  };
  // A row of weight k counts as k observations.
  const double observations = arma::accu(row_weights);
  const SampleSummary summary{observations, 0.0};

  // The first steps move the weights most, so the inner runs start short
  // and lengthen: a step's budget is kGrowth times that of the step before
  // it, from kFirstActions, up to `iterations`. Whole inner runs from the
  // first step reach optima several nats below the sequential loop's on
  // kernel problems; short first steps follow its course.
  int next_budget = kFirstActions;
  std::vector<double> trace;
  bool converged = false;
  int step = 0;
  for (; step < outer_iterations && !converged; ++step) {
    arma::vec weighted_scales;
    const GramProducts products =
        run.WeightedProblem(used, mode.mu, weighted_scales);

    const double previous = mode.log_ml;
    int budget = std::min(iterations, next_budget);
    int taken = 0;
    while (true) {
      WarmStart start{used, alpha / arma::square(weighted_scales.elem(used))};
      inner.iterations = budget;
      inner_actions = 0;
      RunOnGram(inner, products, summary, weighted_scales, &start);
      taken = inner_actions;
      // The inner run's results are on the unweighted working scales.
      if (SameModel(used, alpha, inner.relevant_idx, inner.alpha, tolerance)) {
        converged = true;
        break;
      }
      Mode next = run.FindMode(inner.relevant_idx, inner.alpha, inner.mean);
      if (next.log_ml >= mode.log_ml - 1e-10 * (1.0 + std::abs(mode.log_ml))) {
        used = inner.relevant_idx;
        alpha = inner.alpha;
        mode = std::move(next);
        next_budget =
            budget > iterations / kGrowth ? iterations : budget * kGrowth;
        break;
      }
      // A single action is what the sequential loop would take here; when
      // even that lowers the evidence, no step of this route raises it.
      if (budget == 1) {
        converged = true;
        break;
      }
      budget = std::max(1, budget / 4);
    }
    trace.push_back(mode.log_ml);
    if (verbose)
      std::printf("Outer %3d: M=%3llu, L=%.6f, actions=%d%s\n", step,
                  static_cast<unsigned long long>(used.n_elem),
                  mode.log_ml / observations, taken,
                  converged ? " (converged)" : "");
    if (iteration_hook) {
      arma::mat upper_inv = arma::inv(arma::trimatu(mode.upper));
      const double gamma_sum =
          arma::accu(1.0 - alpha % arma::sum(arma::square(upper_inv), 1));
      IterationReport report{step,
                             converged ? Action::Terminate : Action::NoAction,
                             0,
                             used.n_elem,
                             mode.log_ml,
                             gamma_sum,
                             std::numeric_limits<double>::quiet_NaN(),
                             mode.log_ml - previous};
      report.inner_actions = taken;
      iteration_hook(report);
    }
  }
  if (verbose)
    std::printf("%s after %d outer steps\n",
                converged ? "Converged" : "Reached maximum outer steps", step);

  ModelState state;
  state.used = used;
  state.mu = mode.mu;
  const arma::mat upper_inv = arma::inv(arma::trimatu(mode.upper));
  state.sigma = upper_inv * upper_inv.t();
  state.alpha = alpha;
  state.beta = std::numeric_limits<double>::quiet_NaN();
  WriteResults(*this, state, scales, trace, step, converged ? 0 : 1);
}

}  // namespace lumo_vex
