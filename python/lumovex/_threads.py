"""BLAS threads: one for products too small to share between threads."""

import contextlib
import functools
import os
import threading

import threadpoolctl
from threadpoolctl import ThreadpoolController

# A matrix product of at most this many multiply-adds (n * k * inner
# dimension: a few milliseconds on one core) runs on one BLAS thread.
_ONE_THREAD_TERMS = 2**26
# OpenBLAS runs a product of at most this many on the calling thread alone,
# and the limit (tens of microseconds) would only slow a small prediction.
_CALLING_THREAD_TERMS = 2**18

# The thread counts are global to each library: the first of overlapping
# limits (threads predicting while another fits, say) sets one thread and
# the last to end restores the counts found by the first. Limits that each
# restored what they found would leave the libraries on one thread for good
# whenever an earlier one ended first.
_lock = threading.Lock()
_held = {}  # thread ident -> the limits that thread holds
_limiter = None


@functools.cache
def _controller():
    # Finding the loaded BLAS libraries takes milliseconds, setting their
    # thread counts through the ones found microseconds; every library the
    # package uses (NumPy's, SciPy's, the engine's) is loaded on its import.
    return ThreadpoolController()


def _release_control():
    # threadpoolctl lets only the first thread that sizes an OpenBLAS pool
    # (with the pthreads layer) size it again until that thread lets go, and
    # silently ignores the others. These limits are set by the first holder
    # and restored by the last, from any thread, so each change is made by a
    # thread that has just taken control and leaves no thread in control.
    controller = getattr(threadpoolctl, "OpenBLASController", None)
    if hasattr(controller, "clear_controlling_thread"):
        controller.clear_controlling_thread(force=True)


@contextlib.contextmanager
def one_blas_thread(small):
    """Context: one BLAS thread in every library while it runs if small, else no change.

    A product a second thread cannot share for less than it costs to wake
    it runs faster on one; and a woken OpenBLAS thread spins for about a
    tenth of a second after each threaded call, which on a small fit
    doubled the CPU time it took.
    """
    if not small:
        yield
        return
    global _limiter
    thread = threading.get_ident()
    with _lock:
        if not _held:
            _release_control()
            _limiter = _controller().limit(limits=1, user_api="blas")
            _release_control()
        _held[thread] = _held.get(thread, 0) + 1
    try:
        yield
    finally:
        with _lock:
            _held[thread] -= 1
            if not _held[thread]:
                del _held[thread]
            if not _held:
                _restore()


def _restore():
    global _limiter
    _release_control()
    _limiter.restore_original_limits()
    _release_control()
    _limiter = None


def _after_fork_in_child():
    # A forked child has only the thread that forked: the limits its
    # parent's other threads held will never end there, so they are dropped
    # (the counts restored when the forking thread held none), and the lock,
    # which one of those threads may have held, is a new one.
    global _lock, _held
    _lock = threading.Lock()
    thread = threading.get_ident()
    _held = {thread: _held[thread]} if thread in _held else {}
    if not _held and _limiter is not None:
        _restore()


os.register_at_fork(after_in_child=_after_fork_in_child)


def one_thread_product(terms):
    """Context for a matrix product of `terms` multiply-adds: one BLAS thread where
    the product is small but large enough for OpenBLAS to wake its threads."""
    return one_blas_thread(_CALLING_THREAD_TERMS < terms <= _ONE_THREAD_TERMS)
