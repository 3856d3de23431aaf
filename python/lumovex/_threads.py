"""BLAS threads: one for products too small to share between threads."""

import contextlib
import functools

from threadpoolctl import ThreadpoolController

# A matrix product of at most this many multiply-adds (n * k * inner
# dimension: a few milliseconds on one core) runs on one BLAS thread.
ONE_THREAD_TERMS = 2**26


@functools.cache
def _controller():
    # Finding the loaded BLAS libraries takes milliseconds, setting their
    # thread counts through the ones found microseconds; every library the
    # package uses (NumPy's, SciPy's, the engine's) is loaded on its import.
    return ThreadpoolController()


def one_blas_thread(small):
    """Context: one BLAS thread in every library while it runs if small, else no change.

    A product a second thread cannot share for less than it costs to wake
    it runs faster on one; and a woken OpenBLAS thread spins for about a
    tenth of a second after each threaded call, which on a small fit
    doubled the CPU time it took.
    """
    if not small:
        return contextlib.nullcontext()
    return _controller().limit(limits=1, user_api="blas")
