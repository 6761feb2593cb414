#pragma once
// The LAPACK (and BLAS) routines the system calls directly, declared once. The finite-element
// library underneath is built without LAPACK, so nothing else declares them; every caller
// includes this header rather than writing its own prototype.
#include <complex>

extern "C" {
void dgemm_(char const* transa, char const* transb, int const* m, int const* n, int const* k, double const* alpha,
            double const* a, int const* lda, double const* b, int const* ldb, double const* beta, double* c,
            int const* ldc);
void dgesvd_(char const* jobu, char const* jobvt, int const* m, int const* n, double* a, int const* lda, double* s,
             double* u, int const* ldu, double* vt, int const* ldvt, double* work, int const* lwork, int* info);
void dsyev_(char const* jobz, char const* uplo, int const* n, double* a, int const* lda, double* w, double* work,
            int const* lwork, int* info);
void dstev_(char const* jobz, int const* n, double* d, double* e, double* z, int const* ldz, double* work, int* info);
void dgeev_(char const* jobvl, char const* jobvr, int const* n, double* a, int const* lda, double* wr, double* wi,
            double* vl, int const* ldvl, double* vr, int const* ldvr, double* work, int const* lwork, int* info);
void zgeev_(char const* jobvl, char const* jobvr, int const* n, std::complex<double>* a, int const* lda,
            std::complex<double>* w, std::complex<double>* vl, int const* ldvl, std::complex<double>* vr,
            int const* ldvr, std::complex<double>* work, int const* lwork, double* rwork, int* info);
}
