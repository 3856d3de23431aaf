"""The engine's one-BLAS-thread limit: held while small products and reweighted
runs go, shared by overlapping runs, and never left set by a run that ends
early (a callback's exception, Ctrl-C, another thread, a fork)."""

import os
import random
import signal
import threading
import time

import numpy as np
import pytest
from sklearn.datasets import make_friedman1, make_moons
from sklearn.metrics.pairwise import rbf_kernel
from threadpoolctl import ThreadpoolController, threadpool_limits

import _lumovex_bindings as lb
from lumovex import LumoVexClassifier, LumoVexRegressor


def blas_thread_counts():
    """Thread counts of every BLAS library loaded (NumPy's, SciPy's, the engine's)."""
    return [lib["num_threads"] for lib in ThreadpoolController().select(user_api="blas").info()]


@pytest.fixture(scope="module")
def moons():
    X, y = make_moons(n_samples=120, noise=0.25, random_state=0)
    return np.asfortranarray(rbf_kernel(X, X, gamma=2.0)), y.astype(np.float64)


@pytest.fixture
def two_threads():
    """Every BLAS library on two threads, so that a limit left set shows."""
    with threadpool_limits(limits=2, user_api="blas"):
        yield blas_thread_counts()


def reweighted(basis, labels, callback):
    engine = lb.LumoVex(likelihood=lb.Bernoulli, use_bias=True)
    return engine.inference_reweighted(basis, labels, callback=callback)


@pytest.mark.parametrize("first_ends_first", [True, False])
def test_overlapping_reweighted_runs_restore_the_counts(moons, two_threads, first_ends_first):
    # Two runs in two threads, each holding the limit; whichever ends first,
    # the counts come back once both have ended, and each ran on one thread.
    basis, labels = moons
    second_running, first_done = threading.Event(), threading.Event()
    during = []

    def first_callback(report):
        during.append(blas_thread_counts())
        if report["iteration"] == 0:
            second.start()
            second_running.wait()
            if not first_ends_first:
                second.join()

    def second_callback(report):
        during.append(blas_thread_counts())
        second_running.set()
        if first_ends_first and report["iteration"] == 0:
            first_done.wait()

    second = threading.Thread(target=reweighted, args=(basis, labels, second_callback))
    reweighted(basis, labels, first_callback)
    first_done.set()
    second.join()
    assert during and all(1 in counts for counts in during)
    assert blas_thread_counts() == two_threads


def test_runs_ended_by_an_exception_or_ctrl_c_restore_the_counts(two_threads):
    # Small fits interrupted at random moments, by Ctrl-C and by a callback's
    # exception: none may leave a library on one thread.
    X, y = make_friedman1(300, random_state=0)
    labels = (y > np.median(y)).astype(int)
    rng = random.Random(0)
    delivered = threading.Event()

    def interrupt(signum, frame):
        delivered.set()
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGINT, interrupt)
    during_fits = 0
    try:
        for round_ in range(60):
            delivered.clear()
            timer = threading.Timer(rng.uniform(0, 0.02), signal.raise_signal, (signal.SIGINT,))
            fitted = False
            try:
                timer.start()
                if round_ % 2:
                    LumoVexClassifier().fit(X, labels)
                else:
                    LumoVexRegressor().fit(X, y)
                fitted = True
                while not delivered.is_set():  # a late interrupt arrives here
                    time.sleep(0.001)
            except KeyboardInterrupt:
                during_fits += not fitted
            timer.join()
            assert blas_thread_counts() == two_threads, f"round {round_}"
    finally:
        signal.signal(signal.SIGINT, previous)
    assert during_fits > 10

    def stop(report):
        raise ValueError("stop")

    basis = np.asfortranarray(rbf_kernel(X, X))
    with pytest.raises(ValueError, match="stop"):
        reweighted(basis, labels.astype(np.float64), stop)
    assert blas_thread_counts() == two_threads


@pytest.mark.parametrize("forking_thread_holds_one", [False, True])
def test_a_forked_child_drops_the_limits_of_its_parents_other_threads(
    moons, two_threads, forking_thread_holds_one
):
    # A child forked while another thread of its parent runs under the limit
    # never sees that run end: it must not stay on one BLAS thread for good,
    # nor find the limit's lock held by a thread it does not have.
    basis, labels = moons
    holding, done = threading.Event(), threading.Event()

    def hold(report):
        holding.set()
        done.wait()
        return True  # ends the run

    holder = threading.Thread(target=reweighted, args=(basis, labels, hold))
    holder.start()
    holding.wait()

    class InChild(Exception):
        pass

    def fork(report=None):
        pid = os.fork()
        if pid == 0 and forking_thread_holds_one:
            # Unwind this thread's own run in the child, then check there.
            raise InChild(1 in blas_thread_counts())
        if pid == 0:
            ok = blas_thread_counts() == two_threads
            reweighted(basis, labels, None)
            os._exit(0 if ok and blas_thread_counts() == two_threads else 1)
        pids.append(pid)
        return True

    pids = []
    try:
        if forking_thread_holds_one:
            reweighted(basis, labels, fork)
        else:
            fork()
    except InChild as held:
        os._exit(0 if held.args[0] and blas_thread_counts() == two_threads else 1)
    pid = pids[0]
    done.set()
    holder.join()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert blas_thread_counts() == two_threads
