#pragma once
// Keeps a threaded BLAS to one thread for a scope, restoring the caller's setting after.
//
// The system runs one MPI process per core, so a threaded BLAS starts a thread per core in
// every process. Its idle threads spin, and on the small dense fronts of a sparse
// factorisation the oversubscription made analysis and factorisation some thirty times
// slower than with one thread; dense products inside assembly must not start threads either.

// Present when the BLAS underneath is OpenBLAS; weak so that any other BLAS links too.
extern "C" {
void openblas_set_num_threads(int) __attribute__((weak));
int openblas_get_num_threads() __attribute__((weak));
}

namespace vornel {

class SingleThreadedBlas
{
  public:
    SingleThreadedBlas()
    {
        if (openblas_get_num_threads == nullptr || openblas_set_num_threads == nullptr) return;
        threads_ = openblas_get_num_threads();
        if (threads_ > 1) openblas_set_num_threads(1);
    }
    ~SingleThreadedBlas()
    {
        if (threads_ > 1) openblas_set_num_threads(threads_);
    }
    SingleThreadedBlas(SingleThreadedBlas const&) = delete;
    SingleThreadedBlas& operator=(SingleThreadedBlas const&) = delete;

  private:
    int threads_ = 0;
};

} // namespace vornel
