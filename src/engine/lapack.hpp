// Internal to the engine: the BLAS and LAPACK routines it calls directly,
// where Armadillo has no wrapper that works in place on part of a matrix (a
// symmetric rank-k update of a block, a blocked factorisation, a triangular
// product, LAPACK's U U^T of an upper triangle); declared the way Armadillo
// declares the routines it does wrap, so that no CBLAS header is needed.
#pragma once

#include <armadillo>

extern "C" {
void dsyrk_(const char* uplo, const char* trans, const arma::blas_int* n,
            const arma::blas_int* k, const double* alpha, const double* a,
            const arma::blas_int* lda, const double* beta, double* c,
            const arma::blas_int* ldc, arma::blas_len uplo_len,
            arma::blas_len trans_len);
void dtrsm_(const char* side, const char* uplo, const char* trans,
            const char* diag, const arma::blas_int* m, const arma::blas_int* n,
            const double* alpha, const double* a, const arma::blas_int* lda,
            double* b, const arma::blas_int* ldb, arma::blas_len side_len,
            arma::blas_len uplo_len, arma::blas_len trans_len,
            arma::blas_len diag_len);
void dpotrf_(const char* uplo, const arma::blas_int* n, double* a,
             const arma::blas_int* lda, arma::blas_int* info,
             arma::blas_len uplo_len);
void dtrmm_(const char* side, const char* uplo, const char* transa,
            const char* diag, const arma::blas_int* m, const arma::blas_int* n,
            const double* alpha, const double* a, const arma::blas_int* lda,
            double* b, const arma::blas_int* ldb, arma::blas_len side_len,
            arma::blas_len uplo_len, arma::blas_len transa_len,
            arma::blas_len diag_len);
void dlauum_(const char* uplo, const arma::blas_int* n, double* a,
             const arma::blas_int* lda, arma::blas_int* info,
             arma::blas_len uplo_len);
}
