"""The estimators' default tol against tol=0 on scikit-learn's bundled and generated problems.

    python3 benchmarks/tol_default.py
    python3 benchmarks/tol_default.py --time   # friedman1 alone, timed (smallest of 5 fits)

Inputs standardised on the training part, a 75/25 split with seed 0
(stratified for the classifier), default settings otherwise. One row per
problem: iterations (summed over one-vs-rest problems) and held-out score
(R^2 or accuracy) of both fits.
"""

import sys
import time
import warnings

import numpy as np
from sklearn import datasets
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler

from lumovex import LumoVexClassifier, LumoVexRegressor
from lumovex.estimators import _engine_run


def split(X, y, stratify=False):
    X, X_test, y, y_test = train_test_split(
        X, y, test_size=0.25, random_state=0, stratify=y if stratify else None
    )
    scaler = StandardScaler().fit(X)
    return scaler.transform(X), y, scaler.transform(X_test), y_test


def problems():
    rng = np.random.default_rng(0)
    x = rng.uniform(-10, 10, (500, 1))
    yield (
        "friedman1",
        LumoVexRegressor,
        split(*datasets.make_friedman1(1000, noise=1.0, random_state=0)),
    )
    yield (
        "friedman2",
        LumoVexRegressor,
        split(*datasets.make_friedman2(600, noise=10.0, random_state=0)),
    )
    yield (
        "friedman3",
        LumoVexRegressor,
        split(*datasets.make_friedman3(600, noise=0.1, random_state=0)),
    )
    yield "diabetes", LumoVexRegressor, split(*datasets.load_diabetes(return_X_y=True))
    yield (
        "make_regression",
        LumoVexRegressor,
        split(*datasets.make_regression(600, 8, n_informative=5, noise=5.0, random_state=0)),
    )
    yield (
        "sinc",
        LumoVexRegressor,
        split(x, np.sinc(x[:, 0] / np.pi) + 0.1 * rng.standard_normal(500)),
    )
    X, Y = datasets.load_linnerud(return_X_y=True)
    yield "linnerud (weight)", LumoVexRegressor, split(X, Y[:, 0])
    for name in ("breast_cancer", "wine", "iris"):
        X, y = getattr(datasets, f"load_{name}")(return_X_y=True)
        yield name, LumoVexClassifier, split(X, y, stratify=True)
    yield (
        "moons",
        LumoVexClassifier,
        split(*datasets.make_moons(500, noise=0.25, random_state=0), True),
    )
    yield (
        "make_classification",
        LumoVexClassifier,
        split(*datasets.make_classification(600, 10, n_informative=5, random_state=0), True),
    )
    X, y = datasets.load_digits(return_X_y=True)
    yield "digits (first 600)", LumoVexClassifier, split(X[:600], y[:600], stratify=True)


def timed(estimator, X, y, repeats=5):
    """The fitted estimator, its smallest wall and CPU seconds over repeats."""
    walls, cpus = [], []
    for _ in range(repeats):
        wall, cpu = time.perf_counter(), time.process_time()
        estimator.fit(X, y)
        walls.append(time.perf_counter() - wall)
        cpus.append(time.process_time() - cpu)
    return estimator, min(walls), min(cpus)


def main():
    warnings.simplefilter("ignore")
    if "--time" in sys.argv:
        _, estimator, (X, y, X_test, y_test) = next(problems())
        # The fit as it was before the early stop and the one-thread rule:
        # tol=0 runs exactly as the engine did, and no run is held to one thread.
        before = _engine_run._ONE_THREAD_ELEMENTS
        for label, tol, one_thread in (
            ("before: tol=0, BLAS threads as set", 0, 0),
            ("tol=0", 0, before),
            ("default (tol=3e-4)", 3e-4, before),
        ):
            _engine_run._ONE_THREAD_ELEMENTS = one_thread
            model, wall, cpu = timed(estimator(tol=tol), X, y)
            print(
                f"| friedman1, {label} | {model.n_iter_} | {wall:.3f} | {cpu:.3f} "
                f"| {model.score(X_test, y_test):.4f} |",
                flush=True,
            )
        _engine_run._ONE_THREAD_ELEMENTS = before
        return
    for name, estimator, (X, y, X_test, y_test) in problems():
        full = estimator(tol=0).fit(X, y)
        early = estimator().fit(X, y)
        print(
            f"| {name} | {len(y)} | {np.sum(full.n_iter_)} | {np.sum(early.n_iter_)} "
            f"| {full.score(X_test, y_test):.4f} | {early.score(X_test, y_test):.4f} |",
            flush=True,
        )


if __name__ == "__main__":
    main()
