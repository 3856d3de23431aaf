"""Fit time of both estimators by training size, default settings, beside SVR/SVC.

    OPENBLAS_NUM_THREADS=1 python3 benchmarks/bench_sizes.py            # N = 500, 1000, 2000, 5000
    OPENBLAS_NUM_THREADS=1 python3 benchmarks/bench_sizes.py --sizes 500,1000

Regression: make_friedman1(noise=1.0); classification:
make_classification(n_features=20, random_state=0); seed 0, inputs standardised
on the training part, a quarter more points held out. Each estimator keeps its
defaults (candidates at every training point up to 2000 points, centers=1000
above); one row per estimator and size: wall and CPU seconds of fit, the
held-out score (R^2 or accuracy), kept points and iterations.
"""

import argparse
import os
import time
import warnings

import numpy as np
from sklearn.datasets import make_classification, make_friedman1
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC, SVR

from lumovex import LumoVexClassifier, LumoVexRegressor


def problem(kind, n):
    total = n + n // 4
    if kind == "regression":
        X, y = make_friedman1(total, noise=1.0, random_state=0)
    else:
        X, y = make_classification(total, n_features=20, random_state=0)
    scaler = StandardScaler().fit(X[:n])
    return scaler.transform(X[:n]), y[:n], scaler.transform(X[n:]), y[n:]


def timed(model, X, y):
    wall, cpu = time.perf_counter(), time.process_time()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model.fit(X, y)
    return time.perf_counter() - wall, time.process_time() - cpu, caught


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="500,1000,2000,5000")
    args = parser.parse_args()
    print(
        f"# OPENBLAS_NUM_THREADS={os.environ.get('OPENBLAS_NUM_THREADS', 'unset')}, "
        f"load average {os.getloadavg()[0]:.2f}"
    )
    print("| estimator | N | fit wall s | fit CPU s | score | kept | iterations |")
    print("|---|---|---|---|---|---|---|")
    for n in [int(s) for s in args.sizes.split(",")]:
        centers = None if n <= 2000 else 1000
        for kind, ours, theirs in (
            ("regression", LumoVexRegressor(centers=centers, random_state=0), SVR()),
            ("classification", LumoVexClassifier(centers=centers, random_state=0), SVC()),
        ):
            X, y, X_test, y_test = problem(kind, n)
            for model in (ours, theirs):
                wall, cpu, caught = timed(model, X, y)
                name = type(model).__name__ + (
                    f"(centers={centers})" if centers and model is ours else ""
                )
                kept = model.support_.size
                iterations = np.sum(getattr(model, "n_iter_", 0)) if model is ours else ""
                note = f" ({len(caught)} warnings)" if caught else ""
                print(
                    f"| {name} | {n} | {wall:.2f} | {cpu:.2f} | {model.score(X_test, y_test):.4f} "
                    f"| {kept} | {iterations}{note} |",
                    flush=True,
                )


if __name__ == "__main__":
    main()
