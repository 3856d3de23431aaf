// The terms of the reweighted route's passes over one block of rows. Every
// source of rows (a stored matrix, kernel blocks computed on demand, the row
// chunks of a cluster) adds its blocks up with this one function, so every
// source does the same arithmetic.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "lapack.hpp"
#include "likelihood.hpp"
#include "lumo_vex/lumo_vex.hpp"

namespace lumo_vex {

namespace {

// c += a^T a on the upper triangle (BLAS syrk: half the work of a general
// product, and no copy of a^T).
void AddUpperGram(const arma::mat& a, double* c, arma::uword ldc_rows) {
  const char uplo = 'U';
  const char trans = 'T';
  const auto n = static_cast<arma::blas_int>(a.n_cols);
  const auto k = static_cast<arma::blas_int>(a.n_rows);
  const double one = 1.0;
  const auto lda = std::max<arma::blas_int>(k, 1);
  const auto ldc =
      std::max<arma::blas_int>(static_cast<arma::blas_int>(ldc_rows), 1);
  if (n == 0 || k == 0) return;
  dsyrk_(&uplo, &trans, &n, &k, &one, a.memptr(), &lda, &one, c, &ldc, 1, 1);
}

// out (F x cols, leading dimension out_rows) += block^T * right, where block
// is count x F with leading dimension ld and right is count x cols: BLAS
// reads the block in place, so a stored basis is not copied.
void MultiplyTransposed(const double* block, arma::uword ld, arma::uword F,
                        arma::uword count, const double* right,
                        arma::uword cols, double* out, arma::uword out_rows) {
  const char trans_a = 'T';
  const char trans_b = 'N';
  const auto m = static_cast<arma::blas_int>(F);
  const auto n = static_cast<arma::blas_int>(cols);
  const auto k = static_cast<arma::blas_int>(count);
  const auto lda = static_cast<arma::blas_int>(ld);
  const auto ldc = static_cast<arma::blas_int>(out_rows);
  const double one = 1.0;
  if (m == 0 || n == 0 || k == 0) return;
  if (n == 1) {  // a product's packing of the block would cost more
    const arma::blas_int step = 1;
    arma::blas::gemv(&trans_a, &k, &m, &one, block, &lda, right, &step, &one,
                     out, &step);
    return;
  }
  arma::blas::gemm(&trans_a, &trans_b, &m, &n, &k, &one, block, &lda, right, &k,
                   &one, out, &ldc);
}

// A read-only vector over memory the caller owns.
arma::vec Over(const double* values, arma::uword n) {
  return arma::vec(const_cast<double*>(values), n, false, true);
}

// The working columns `columns` of the block, into out (rows x C), each row
// then multiplied by its factor when row_factors is given (in the same sweep
// over the block, with the same roundings as a second one). A block of all F
// caller columns is read at the columns' own positions; a block of
// BlockColumns() at the positions of the caller's columns among `columns`.
void WorkingBlock(const RowPass& pass, const double* block, arma::uword rows,
                  arma::uword ld, const arma::uvec& columns, bool all_columns,
                  arma::mat& out, const arma::vec* row_factors = nullptr) {
  const arma::uword F = pass.features;
  out.set_size(rows, columns.n_elem);
  arma::uword position = 0;
  for (arma::uword j = 0; j < columns.n_elem; ++j) {
    const arma::uword column = columns[j];
    const double scale = pass.scales[column];
    double* to = out.colptr(j);
    if (column == F) {  // the bias
      const double value = 1.0 / scale;
      for (arma::uword n = 0; n < rows; ++n)
        to[n] = row_factors ? value * (*row_factors)[n] : value;
      continue;
    }
    const double* from = block + (all_columns ? column : position++) * ld;
    if (row_factors) {
      const double* factors = row_factors->memptr();
      for (arma::uword n = 0; n < rows; ++n)
        to[n] = (from[n] / scale) * factors[n];
    } else {
      for (arma::uword n = 0; n < rows; ++n) to[n] = from[n] / scale;
    }
  }
}

}  // namespace

RowSums EmptySums(const RowPass& pass) {
  const arma::uword K = pass.WorkingColumns();
  const arma::uword M = pass.used.n_elem;
  RowSums sums;
  sums.scalar.zeros(1);
  switch (pass.kind) {
    case RowPassKind::Lengths:
      sums.vector.zeros(pass.features);
      break;
    case RowPassKind::Correlations:
      sums.vector.zeros(K);
      break;
    case RowPassKind::FirstFit:
      sums.vector.zeros(2);
      break;
    case RowPassKind::Evaluate:
      sums.vector.zeros(M);
      sums.matrix.zeros(M, M);
      break;
    case RowPassKind::WeightedProblem:
      sums.vector.zeros(K);
      sums.second.zeros(K);
      if (pass.full_gram) sums.matrix.zeros(K, K);
      break;
    case RowPassKind::GramColumns:
      sums.matrix.zeros(K, pass.missing.n_elem);
      break;
    default:
      throw std::invalid_argument("EmptySums: unknown kind of pass");
  }
  return sums;
}

void AddRowBlock(const RowPass& pass, const double* block, arma::uword rows,
                 arma::uword ld, const double* targets_memory,
                 const double* weights_memory, RowSumsView sums) {
  if (rows == 0) return;
  const arma::uword F = pass.features;
  const arma::uword K = pass.WorkingColumns();
  const arma::vec t = Over(targets_memory, rows);
  const arma::vec row_weights = Over(weights_memory, rows);
  const bool all = pass.AllColumns();
  const LaplaceLikelihood& model = *LaplaceOf(pass.likelihood);
  arma::mat working;
  switch (pass.kind) {
    case RowPassKind::Lengths: {
      for (arma::uword k = 0; k < F; ++k) {  // O(rows*F)
        const double* column = block + k * ld;
        double sum = 0.0;
        for (arma::uword n = 0; n < rows; ++n)
          sum += row_weights[n] * (column[n] * column[n]);
        sums.vector[k] += sum;
      }
      sums.scalar[0] += arma::accu(row_weights);
      return;
    }
    case RowPassKind::Correlations: {
      const arma::uvec columns = arma::regspace<arma::uvec>(0, K - 1);
      WorkingBlock(pass, block, rows, ld, columns, all, working);
      const arma::vec contrast = model.Contrast(t);
      arma::vec correlations(sums.vector, K, false, true);
      correlations += working.t() * (row_weights % contrast);  // O(rows*K)
      return;
    }
    case RowPassKind::FirstFit: {
      WorkingBlock(pass, block, rows, ld, pass.used.head(1), all, working);
      const arma::vec start = model.StartTargets(t);
      const arma::vec root = arma::sqrt(row_weights);
      const arma::vec column = working.col(0) % root;
      sums.vector[0] += arma::dot(column, column);
      sums.vector[1] += arma::dot(column, start % root);
      return;
    }
    case RowPassKind::Evaluate: {
      const arma::uword M = pass.used.n_elem;
      WorkingBlock(pass, block, rows, ld, pass.used, all, working);
      const arma::vec a = working * pass.w;  // O(rows*M)
      arma::vec mean;
      arma::vec partition;
      model.Partition(a, mean, partition);
      sums.scalar[0] += arma::accu(row_weights % (partition - t % a));
      const arma::vec base = model.BaseTerm(t);
      if (!base.is_empty()) sums.scalar[0] += arma::dot(row_weights, base);
      arma::vec gradient(sums.vector, M, false, true);
      gradient += working.t() * (row_weights % (mean - t));  // O(rows*M)
      const arma::vec root = arma::sqrt(row_weights % model.Weights(a));
      working.each_col() %= root;
      AddUpperGram(working, sums.matrix, M);  // O(rows*M^2 / 2)
      return;
    }
    case RowPassKind::WeightedProblem: {
      WorkingBlock(pass, block, rows, ld, pass.used, all, working);
      const arma::vec a = working * pass.w;  // O(rows*M)
      const arma::vec weight = model.Weights(a);
      const arma::vec b = row_weights % weight;
      const arma::vec weight_root = arma::sqrt(weight);
      const arma::vec root = arma::sqrt(b);
      // sqrt(B) t^ = sqrt(v) (sqrt(b) a + (t - y) / sqrt(b)) with b the
      // likelihood's weight and y its mean, the second term in the
      // likelihood's form that stays finite where b underflows; a row of
      // weight 0 adds nothing.
      const arma::vec surprise = model.Surprise(a, t, weight_root);
      arma::vec z(rows);
      for (arma::uword n = 0; n < rows; ++n)
        z[n] =
            std::sqrt(row_weights[n]) * (weight_root[n] * a[n] + surprise[n]);
      sums.scalar[0] += arma::dot(z, z);
      const arma::vec weighted_targets = root % z;  // B t^
      MultiplyTransposed(block, ld, F, rows, weighted_targets.memptr(), 1,
                         sums.second, K);  // O(rows*F)
      // Squared on the working scale: a caller's value past 1e154 would
      // overflow when squared on its own scale.
      for (arma::uword k = 0; k < F; ++k) {  // O(rows*F)
        const double* column = block + k * ld;
        const double scale = pass.scales[k];
        double sum = 0.0;
        for (arma::uword n = 0; n < rows; ++n) {
          const double value = column[n] / scale;
          sum += b[n] * (value * value);
        }
        sums.vector[k] += sum;
      }
      if (K > F) {
        const double value = 1.0 / pass.scales[F];
        sums.vector[F] += arma::accu(b) * (value * value);
        sums.second[F] += arma::accu(weighted_targets);
      }
      if (pass.full_gram) {
        const arma::uvec columns = arma::regspace<arma::uvec>(0, K - 1);
        WorkingBlock(pass, block, rows, ld, columns, all, working, &root);
        AddUpperGram(working, sums.matrix, K);  // O(rows*K^2 / 2)
      }
      return;
    }
    case RowPassKind::GramColumns: {
      const arma::uword C = pass.missing.n_elem;
      WorkingBlock(pass, block, rows, ld, pass.used, all, working);
      const arma::vec a = working * pass.w;  // O(rows*M)
      const arma::vec b = row_weights % model.Weights(a);
      WorkingBlock(pass, block, rows, ld, pass.missing, all, working, &b);
      MultiplyTransposed(block, ld, F, rows, working.memptr(), C, sums.matrix,
                         K);  // O(rows*F*C)
      if (K > F) {
        arma::mat columns(sums.matrix, K, C, false, true);
        columns.row(F) += arma::sum(working, 0);
      }
      return;
    }
  }
  throw std::invalid_argument("AddRowBlock: unknown kind of pass");
}

}  // namespace lumo_vex
