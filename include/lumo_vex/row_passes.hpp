// The passes over the rows that the reweighted Bernoulli route makes, and the
// sources that run them. Every pass is a sum over blocks of rows of a term of
// the block (its values in some of the caller's columns, its labels and row
// weights) and of a few K- or M-sized parameters, so the rows can live
// anywhere: in a stored matrix, in inputs whose kernel columns are computed
// a block at a time, or on the machines of a cluster, as long as each place
// adds up its blocks with AddRowBlock and the partial sums are added.
#pragma once

#include <armadillo>

#include <cstdint>

namespace lumo_vex {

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
  // squared lengths of the caller's columns on the caller's scale and the
  // bias's (vector, K), caller^T B t^ likewise (second, K) and, with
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
  arma::uword features = 0;  // F
  arma::vec scales;          // K; empty for Lengths
  arma::uvec used;           // working columns of the selection
  arma::vec w;               // M weights on the working columns used
  arma::uvec missing;        // GramColumns: the working columns asked for
  bool full_gram = false;    // WeightedProblem: the whole K x K Gram too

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
