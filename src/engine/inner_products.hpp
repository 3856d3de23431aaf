// Internal to the engine: where a Gaussian run takes the inner products that
// involve its samples. A Gaussian run sees its data only through inner
// products among the working columns and the targets, so it can take them
// from the samples themselves or from their Gram matrix; the loop's steps
// ask this source and do not know which it is.
#pragma once

#include <algorithm>
#include <functional>
#include <vector>

#include "lumo_vex/lumo_vex.hpp"

namespace lumo_vex {

// The sufficient statistics of a run without samples, on its unit-length
// working columns (the bias, when there is one, the last of them).
struct GramProducts {
  // K x K, working^T working. With fill set it holds its diagonal and only
  // the columns asked for so far: fill(missing, gram) computes the columns
  // `missing` into gram when they are first read, so that a run pays for
  // the columns it touches (the selection and the additions) instead of
  // all K.
  mutable arma::mat gram;
  arma::vec basis_targets;  // K, working^T targets
  double targets_sum_squares = 0.0;
  std::function<void(const arma::uvec&, arma::mat&)> fill;
  mutable std::vector<bool> filled;
  mutable arma::uword selection = 0;  // the columns of the first request

  // Columns `columns` of gram, computed first where missing. The first
  // request is the run's start selection, read in one pass; after it, a
  // pass for one column reads all the samples for a matrix-vector product,
  // and once the columns asked for beyond the selection reach a sixteenth
  // of all, a run is likely to want many more, and one pass computes every
  // missing column at matrix-product speed.
  void Ensure(const arma::uvec& columns) const {
    if (!fill) return;
    const arma::uword K = gram.n_cols;
    if (filled.size() != K) filled.assign(K, false);
    std::vector<arma::uword> missing;
    for (const arma::uword column : columns)
      if (!filled.at(column)) missing.push_back(column);
    if (missing.empty()) return;
    const auto have = static_cast<arma::uword>(
        std::count(filled.begin(), filled.end(), true));
    if (have == 0) selection = missing.size();
    if (16 * (have + missing.size() - selection) > K) {
      missing.clear();
      for (arma::uword column = 0; column < K; ++column)
        if (!filled[column]) missing.push_back(column);
    }
    const arma::uvec wanted(missing);
    fill(wanted, gram);
    for (const arma::uword column : missing) filled[column] = true;
  }
  arma::vec Column(arma::uword column) const {
    Ensure(arma::uvec{column});
    return gram.col(column);
  }
  arma::mat Columns(const arma::uvec& columns) const {
    Ensure(columns);
    return gram.cols(columns);
  }
};

class InnerProducts {
 public:
  // From the samples: basis (N x K working columns) and targets (N); from
  // the statistics when gram is set (basis then has no rows).
  InnerProducts(const arma::mat& basis, const arma::vec& targets,
                const GramProducts* gram)
      : basis_(basis), targets_(targets), gram_(gram) {}

  // basis^T phi_c for candidate c, whose working column is `column`.
  template <typename Column>
  arma::mat Candidate(arma::uword candidate, const Column& column) const {
    if (gram_) return gram_->Column(candidate);
    return basis_.t() * column;  // O(N*K)
  }

  // basis^T [columns]: the products of the given candidates.
  arma::mat Candidates(const arma::uvec& candidates,
                       const arma::mat& columns) const {
    if (gram_) return gram_->Columns(candidates);
    return basis_.t() * columns;  // O(N*K*M)
  }

  // phi^T phi_c: the candidate's inner products with the selected columns.
  arma::vec Selected(const arma::mat& phi, const arma::uvec& used,
                     arma::uword candidate, const arma::vec& column) const {
    if (gram_) return arma::vec(gram_->Column(candidate).elem(used));
    return phi.t() * column;  // O(N*M)
  }

  // phi_c^T phi_c and phi_c^T t of one column.
  template <typename Column>
  double SquaredNorm(arma::uword candidate, const Column& column) const {
    if (gram_) return gram_->gram(candidate, candidate);
    return arma::accu(arma::square(column));
  }
  template <typename Column>
  double TargetsProduct(arma::uword candidate, const Column& column) const {
    if (gram_) return gram_->basis_targets(candidate);
    return arma::dot(column, targets_);
  }

  // phi_c^T phi_c as the exact evaluations take it: from samples by a dot
  // product, which rounds differently from SquaredNorm's sum of squares.
  double ColumnDot(arma::uword candidate, const arma::vec& column) const {
    if (gram_) return gram_->gram(candidate, candidate);
    return arma::dot(column, column);  // O(N)
  }

  // basis^T t.
  arma::mat BasisTargets() const {
    if (gram_) return gram_->basis_targets;
    return basis_.t() * targets_;  // O(N*K)
  }

  // phi^T t.
  arma::vec SelectedTargets(const arma::mat& phi,
                            const arma::uvec& used) const {
    if (gram_) return gram_->basis_targets.elem(used);
    return phi.t() * targets_;  // O(N*M)
  }

  // |t - phi mu|^2. From statistics it is t^T t - mu^T (2 phi^T t -
  // phi^T phi mu), with phi^T phi the rows `used` of basis_phi; rounding
  // can push a near-perfect fit below zero, which no sum of squares is.
  double ResidualSquares(const arma::mat& phi, const arma::uvec& used,
                         const arma::vec& mu,
                         const arma::mat& basis_phi) const {
    if (gram_) {
      const arma::vec explained = basis_phi.rows(used) * mu;  // O(M^2)
      const arma::vec twice_targets = 2.0 * gram_->basis_targets.elem(used);
      const double sse =
          gram_->targets_sum_squares - arma::dot(mu, twice_targets - explained);
      return std::max(sse, 0.0);
    }
    const arma::vec residual = targets_ - phi * mu;  // O(N*M)
    return arma::dot(residual, residual);
  }

  // |t - phi m|^2 for a mean m over columns phi whose Gram matrix is gram
  // and whose products with the targets are phi_targets; fitted(m) = phi m
  // is formed from samples only. From statistics it takes the form of
  // ResidualSquares.
  template <typename Fitted>
  double ResidualSquaresOf(const arma::vec& mean, const arma::mat& gram,
                           const arma::vec& phi_targets,
                           Fitted&& fitted) const {
    if (gram_) {
      const arma::vec explained = gram * mean;  // O(M^2)
      const double sse = gram_->targets_sum_squares -
                         arma::dot(mean, 2.0 * phi_targets - explained);
      return std::max(sse, 0.0);
    }
    const arma::vec residual = targets_ - fitted(mean);  // O(N*M)
    return arma::dot(residual, residual);
  }

 private:
  const arma::mat& basis_;
  const arma::vec& targets_;
  const GramProducts* gram_;
};

}  // namespace lumo_vex
