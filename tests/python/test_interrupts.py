"""Runs that are watched, interrupted or shared: the per-iteration callback,
Ctrl-C during a long fit, one engine object used by two threads, and the
iteration budget that no longer sizes anything up front."""

import os
import resource
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import _lumovex_bindings as lb
from conftest import assert_same_result, gaussian_basis, noisy_sinc

# A child interpreter that imports this very build of the package.
_CHILD_ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


def run_child(code):
    """Runs code in a child interpreter; its output once it has ended."""
    return subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=_CHILD_ENV
    )


def sinc():
    X, targets = noisy_sinc(80, seed=0, grid=True)
    return gaussian_basis(X), targets


def many_columns(seed, n=240, f=120, active=45):
    """A problem whose fit keeps well over 30 columns."""
    rng = np.random.default_rng(seed)
    basis = rng.standard_normal((n, f))
    weights = np.zeros(f)
    weights[rng.choice(f, active, replace=False)] = rng.uniform(1, 3, active)
    # C-ordered float32: the binding's cast to float64 is a NumPy copy that
    # releases the interpreter lock, which is where a second thread got in.
    return basis.astype(np.float32), basis @ weights + 0.05 * rng.standard_normal(n)


def test_callback_sees_every_iteration_as_the_trace_records_it():
    basis, targets = sinc()
    reports = []
    out = lb.LumoVex(use_bias=True).inference(basis, targets, callback=reports.append)
    assert [r["iteration"] for r in reports] == list(range(out["n_iter"]))
    assert np.array_equal(
        [r["log_marginal_likelihood"] for r in reports], out["log_marginal_likelihood_trace"]
    )
    assert reports[-1]["action"] == 4  # the run stopped itself
    assert reports[-1]["n_relevant"] == len(out["relevant_idx"])
    assert reports[-1]["beta"] == out["beta"]


def test_an_exception_in_the_callback_abandons_the_run_and_leaves_the_object_usable():
    basis, targets = sinc()
    engine = lb.LumoVex()
    expected = engine.inference(basis, targets)

    def stop(report):
        if report["iteration"] == 3:
            raise LookupError("enough")

    with pytest.raises(LookupError, match="enough"):
        engine.inference(basis, targets, callback=stop)
    assert_same_result(engine.inference(basis, targets), expected)


def test_a_callback_returning_true_ends_the_run_with_its_results():
    basis, targets = sinc()
    engine = lb.LumoVex(use_bias=True)
    full = engine.inference(basis, targets)
    # Only True itself stops: a truthy value returned by accident does not.
    assert_same_result(engine.inference(basis, targets, callback=lambda r: 1), full)

    out = engine.inference(basis, targets, callback=lambda r: r["iteration"] == 9 or None)
    assert (out["status"], out["n_iter"]) == (3, 10)
    limited = lb.LumoVex(use_bias=True, iterations=10).inference(basis, targets)
    assert limited["status"] == 1
    assert_same_result(out, {**limited, "status": 3})
    # The request belongs to that run: the next one runs to its end.
    assert_same_result(engine.inference(basis, targets), full)


def test_one_object_in_two_threads_gives_the_sequential_results():
    problems = [many_columns(seed) for seed in (1, 2)]
    engine = lb.LumoVex(use_bias=True)
    sequential = [engine.inference(b, t) for b, t in problems]
    assert all(len(out["relevant_idx"]) >= 30 for out in sequential)

    results, failures = [[], []], []
    start = threading.Barrier(2)

    def work(k):
        try:
            start.wait()
            for _ in range(15):
                results[k].append(engine.inference(*problems[k]))
        except Exception as error:  # reported by the main thread
            failures.append(error)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures, failures
    for k in range(2):
        for out in results[k]:
            assert_same_result(out, sequential[k])


def _refit_while_predicting(model, data, answer):
    """answer(model) from two threads while a third refits model on data[0], data[1], ..."""
    failures, answers, done = [], [], threading.Event()

    def refit():
        for k in range(60):
            model.fit(*data[k % 2])
        done.set()

    def predict():
        try:
            while not done.is_set():
                answers.append(answer(model))
        except Exception as error:  # reported by the main thread
            failures.append(error)

    threads = [threading.Thread(target=refit)]
    threads += [threading.Thread(target=predict) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures, failures[:3]
    return answers


@pytest.mark.parametrize("classifier", [False, True])
def test_predictions_during_refits_come_from_one_model_or_the_other(classifier):
    from lumovex import LumoVexClassifier, LumoVexRegressor

    # Two fits of different sizes: a prediction that mixed their attributes
    # would fail on mismatched shapes or give neither answer.
    X, y = noisy_sinc(120, seed=3, span=3.0, zero_spacing=1.0)
    X_new = np.linspace(-3, 3, 50)[:, None]
    if classifier:
        model, data = LumoVexClassifier(gamma=2.0), [(X[:40], y[:40] > 0.2), (X, y > 0.2)]

        def answer(m):
            return m.predict_proba(X_new)
    else:
        model, data = LumoVexRegressor(gamma=2.0), [(X[:40], y[:40]), (X, y)]

        def answer(m):
            return np.column_stack(m.predict(X_new, return_std=True, augment=True))

    expected = [answer(model.fit(*d)) for d in data]
    answers = _refit_while_predicting(model, data, answer)
    assert answers
    for a in answers:
        assert any(np.array_equal(a, e) for e in expected), "a prediction from neither model"


# A callback that fits again with the object that is calling it: the object's
# lock is held by that very run, so waiting for it would wait for ever (and
# Ctrl-C could not end the wait). Run in a child process so that a regression
# fails on the timeout instead of hanging the suite.
_REENTRY = textwrap.dedent("""
    import numpy as np
    import _lumovex_bindings as lb
    from conftest import gaussian_basis, noisy_sinc

    X, targets = noisy_sinc(80, seed=0, grid=True)
    basis = gaussian_basis(X)
    statistics = (basis.T @ basis, basis.T @ targets, targets @ targets, targets.sum(), 80)
    engine, other = lb.LumoVex(), lb.LumoVex()
    expected = engine.inference(basis, targets)
    calls = {
        "inference": lambda: engine.inference(basis, targets),
        "inference_from_statistics": lambda: engine.inference_from_statistics(*statistics),
        "inference_reweighted": lambda: engine.inference_reweighted(basis, targets > 0),
    }
    for name, call in calls.items():
        def callback(report):
            if report["iteration"] == 2:
                other.inference(basis, targets)  # another object is fine
                call()
        try:
            engine.inference(basis, targets, callback=callback)
            print(name, "returned")
        except RuntimeError as error:
            print(name, "refused", "running a fit on this thread" in str(error))
    again = engine.inference(basis, targets)
    print("usable", all(np.array_equal(again[k], expected[k]) for k in expected))
""")


def test_a_callback_that_refits_its_own_object_is_refused_instead_of_deadlocking():
    run = run_child(_REENTRY)
    assert run.stdout.split("\n")[:4] == [
        "inference refused True",
        "inference_from_statistics refused True",
        "inference_reweighted refused True",
        "usable True",
    ], run.stderr


def test_a_huge_iteration_budget_reserves_nothing_up_front():
    basis, targets = sinc()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    out = lb.LumoVex(iterations=2**31 - 1).inference(basis, targets)
    grown_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    assert out["status"] == 0
    assert_same_result(out, lb.LumoVex(iterations=1000).inference(basis, targets))
    assert grown_kb < 50 * 1024


# A long Bernoulli fit in a child process, interrupted by SIGINT from this
# process one second in. The run holds the interpreter lock, so the signal has
# to come from outside, as Ctrl-C does.
_CHILD = textwrap.dedent("""
    import signal, sys
    import numpy as np
    from sklearn.datasets import make_classification
    from sklearn.metrics.pairwise import rbf_kernel
    import _lumovex_bindings as lb
    from lumovex import LumoVexClassifier

    # 3000 points: a binary fit here runs for about two minutes (1500 took
    # 3 s, too close to the second before the signal on a faster machine).
    X, y = make_classification(n_samples=3000, n_features=20, random_state=0)
    small_X, small_y = X[:60], y[:60]
    if sys.argv[1] in ("module", "reweighted"):
        engine = lb.LumoVex(likelihood=lb.Bernoulli, use_bias=True)
        fit = engine.inference if sys.argv[1] == "module" else engine.inference_reweighted
        before = fit(rbf_kernel(small_X), small_y.astype(float))
        basis = rbf_kernel(X)
        call = lambda: fit(basis, y.astype(float))
        kept = lambda: np.array_equal(
            fit(rbf_kernel(small_X), small_y.astype(float))["mean"], before["mean"])
    elif sys.argv[1] == "statistics":
        # 3000 centres: the set-up before the first iteration is where a run
        # on statistics used to spend its first 20 s without looking for
        # signals.
        engine = lb.LumoVex(use_bias=True)
        statistics = lambda B, t: (B.T @ B, B.T @ t, t @ t, t.sum(), len(t), B.sum(axis=0))
        before = engine.inference_from_statistics(*statistics(rbf_kernel(small_X), small_X[:, 0]))
        basis = rbf_kernel(np.vstack([X, X]), X)
        full = statistics(basis, np.sin(np.vstack([X, X])[:, 0]))
        call = lambda: engine.inference_from_statistics(*full)
        kept = lambda: np.array_equal(
            engine.inference_from_statistics(*statistics(rbf_kernel(small_X), small_X[:, 0]))[
                "mean"
            ],
            before["mean"],
        )
    elif sys.argv[1] == "rows":
        # Kernel values computed for each pass over 200,000 rows, no basis
        # stored: the signal comes during the passes of the first outer steps.
        from lumovex.estimators._engine_run import Routes

        X, y = make_classification(n_samples=200000, n_features=20, random_state=0)
        model = LumoVexClassifier(centers=30, random_state=0)
        model._routes = Routes(on_demand_min_entries=0)
        model.fit(small_X, small_y)
        support = model.support_.copy()
        call = lambda: model.set_params(centers=300).fit(X, y)
        kept = lambda: np.array_equal(model.support_, support)
    else:
        # Three classes the features tell apart, so that every binary fit is
        # long: labels unrelated to X converge within the first second.
        labels = y if sys.argv[1] == "estimator" else np.where(X[:, 0] > 0.5, 2, y)
        n_jobs = None if sys.argv[1] == "estimator" else 2
        model = LumoVexClassifier(n_jobs=n_jobs).fit(small_X, labels[:60])
        support = model.support_.copy()
        call = lambda: model.fit(X, labels)
        kept = lambda: np.array_equal(model.support_, support)
    # A shell starts background jobs with SIGINT ignored, and Python then
    # leaves it ignored: ask for Ctrl-C's usual KeyboardInterrupt.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    print("ready", flush=True)
    try:
        call()
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", kept(), flush=True)
""")


@pytest.mark.parametrize(
    "caller", ["module", "reweighted", "rows", "statistics", "estimator", "one-vs-rest"]
)
def test_ctrl_c_interrupts_a_long_fit_promptly(caller):
    child = subprocess.Popen(
        [sys.executable, "-c", _CHILD, caller],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=_CHILD_ENV,
    )
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(1.0)
        sent = time.perf_counter()
        child.send_signal(signal.SIGINT)
        # A run that ignores the signal goes on for minutes: give up after 60 s.
        ready, _, _ = select.select([child.stdout], [], [], 60)
        answer = child.stdout.readline().split() if ready else ["still", "running"]
        latency = time.perf_counter() - sent
        assert child.wait(timeout=60) == 0, child.stderr.read()
    finally:
        child.kill()
    assert answer == ["interrupted", "True"]
    # The run looks for signals after every iteration (tens of milliseconds
    # here); the bound leaves room for a loaded machine, not for a fit that
    # ignores the signal, which takes far longer.
    assert latency < 2.0


# A fit whose copies of the basis leave less room than OpenBLAS's work buffers
# need: it used to spin for ever inside OpenBLAS's buffer allocation.
_TIGHT = textwrap.dedent("""
    import resource, sys
    import numpy as np
    import _lumovex_bindings as lb

    n, f = 4000, 3000
    basis = np.empty((n, f), order="F")
    rng = np.random.default_rng(0)
    for j in range(0, f, 500):
        basis[:, j:j + 500] = rng.standard_normal((n, 500))
    targets = rng.standard_normal(n)
    with open("/proc/self/statm") as statm:
        in_use = int(statm.read().split()[0]) * resource.getpagesize()
    # Room for the two copies a fit makes, and a little more.
    limit = in_use + int(2.2 * basis.nbytes)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        lb.LumoVex(iterations=3).inference(basis, targets)
        print("fitted")
    except MemoryError:
        print("MemoryError")
""")


def test_a_fit_short_of_memory_fails_or_finishes_instead_of_hanging():
    run = run_child(_TIGHT)
    assert run.stdout.strip() in ("fitted", "MemoryError"), run.stderr


# The engine's own copy of a basis that NumPy could still hold: the
# MemoryError says which fit did not fit instead of "std::bad_alloc".
_SHORT = textwrap.dedent("""
    import resource
    import numpy as np
    import _lumovex_bindings as lb

    basis = np.asfortranarray(np.random.default_rng(0).standard_normal((3000, 2000)))
    targets = basis[:, 0].copy()
    with open("/proc/self/statm") as statm:
        in_use = int(statm.read().split()[0]) * resource.getpagesize()
    limit = in_use + basis.nbytes // 2  # less than the working copy
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        lb.LumoVex(iterations=3).inference(basis, targets)
        print("fitted")
    except MemoryError as error:
        print(error)
""")


def test_running_out_of_memory_names_the_fit():
    run = run_child(_SHORT)
    assert run.stdout.startswith(
        "out of memory: inference on a basis of 3000 x 2000 needs a working copy of it (45.8 MiB)"
    ), run.stdout + run.stderr
