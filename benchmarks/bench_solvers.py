"""The classifier's two solvers against each other and against SVC.

  OPENBLAS_NUM_THREADS=1 python3 benchmarks/bench_solvers.py small       # N = K = 100 ... 1000
  OPENBLAS_NUM_THREADS=1 python3 benchmarks/bench_solvers.py square      # N = K = 1000, 2000
  OPENBLAS_NUM_THREADS=1 python3 benchmarks/bench_solvers.py centres     # 20,000 rows, 500 centres
  OPENBLAS_NUM_THREADS=1 python3 benchmarks/bench_solvers.py digits      # 8-vs-rest, ten classes
  OPENBLAS_NUM_THREADS=1 python3 benchmarks/bench_solvers.py centres --sequential  # adds ~5 min

One line per fit: the model, N, process CPU seconds of the fit (every
thread), held-out accuracy and log loss, points kept, the final log
evidence (the sum over problems of the last trace entry) and whether any run
stopped short (a ConvergenceWarning). Then the ratios the targets are stated
in. Every case splits its data once (stratified, random_state=0) and runs
every model on the same split in one process.

small: moons (noise 0.25), circles (noise 0.15, factor 0.5) and
make_classification (n_features=8, n_informative=3) at N = 100, 300 and
1000 training points, and breast cancer (standardised, half to train), every
training point a candidate; the reweighted solver ("auto" at every size)
against the sequential one.
square: moons (noise 0.3) and make_classification (n_features=20), N
training points = N centres (RBF, gamma="median", every training point a
candidate); the reweighted solver against the sequential one.
centres: make_classification(25000, n_features=20, random_state=0), the
first 20,000 rows to train, centers=500, against SVC().
digits: load_digits standardised, default kernel width, 8-vs-rest and the
ten classes, against SVC().
"""

import argparse
import os
import time
import warnings

import numpy as np
from sklearn.datasets import (
    load_breast_cancer,
    load_digits,
    make_circles,
    make_classification,
    make_moons,
)
from sklearn.exceptions import ConvergenceWarning
from sklearn.metrics import log_loss
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC

from lumovex import LumoVexClassifier


def fit_line(name, model, X, y, X_test, y_test):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ConvergenceWarning)
        start = time.process_time()
        model.fit(X, y)
        cpu = time.process_time() - start
    short = any(issubclass(w.category, ConvergenceWarning) for w in caught)
    accuracy = model.score(X_test, y_test)
    if hasattr(model, "predict_proba") and not isinstance(model, SVC):
        loss = log_loss(y_test, model.predict_proba(X_test), labels=model.classes_)
    else:
        loss = float("nan")
    kept = model.support_.size
    evidence = (
        sum(trace[-1] for trace in model.log_marginal_likelihood_)
        if hasattr(model, "log_marginal_likelihood_")
        else float("nan")
    )
    print(
        f"{name:>12} {X.shape[0]:>6} {cpu:>8.2f} {accuracy:>8.4f} {loss:>8.4f} {kept:>5} "
        f"{evidence:>11.3f} {'short' if short else 'ok':>5}",
        flush=True,
    )
    return {"cpu": cpu, "accuracy": accuracy, "loss": loss, "kept": kept, "evidence": evidence}


def header():
    print(
        f"# load average {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores, "
        f"OPENBLAS_NUM_THREADS={os.environ.get('OPENBLAS_NUM_THREADS', 'unset')}"
    )
    print(
        f"{'model':>12} {'N':>6} {'cpu_s':>8} {'accuracy':>8} {'logloss':>8} {'kept':>5} "
        f"{'evidence':>11} {'runs':>5}"
    )


def both_solvers(X, y, X_test, y_test):
    """The fit lines of the reweighted and the sequential solver, in that order."""
    return [
        fit_line(solver, LumoVexClassifier(solver=solver), X, y, X_test, y_test)
        for solver in ("reweighted", "sequential")
    ]


def small(_):
    header()
    problems = {}
    for n in (100, 300, 1000):
        problems[f"moons {n}"] = make_moons(2 * n, noise=0.25, random_state=n)
        problems[f"circles {n}"] = make_circles(2 * n, noise=0.15, factor=0.5, random_state=n)
        problems[f"classif {n}"] = make_classification(
            2 * n, n_features=8, n_informative=3, random_state=n
        )
    problems["cancer"] = load_breast_cancer(return_X_y=True)
    for label, (X, y) in problems.items():
        X, X_test, y, y_test = train_test_split(X, y, train_size=0.5, stratify=y, random_state=0)
        scaler = StandardScaler().fit(X)
        X, X_test = scaler.transform(X), scaler.transform(X_test)
        print(f"# {label}")
        fast, slow = both_solvers(X, y, X_test, y_test)
        print(
            f"# reweighted - sequential: cpu {fast['cpu'] - slow['cpu']:+.3f} s, evidence "
            f"{fast['evidence'] - slow['evidence']:+.3f}, accuracy "
            f"{fast['accuracy'] - slow['accuracy']:+.4f}"
        )


def square(_):
    header()
    for n in (1000, 2000):
        problems = {
            "moons": make_moons(n_samples=2 * n, noise=0.3, random_state=0),
            "classif": make_classification(n_samples=2 * n, n_features=20, random_state=0),
        }
        for label, (X, y) in problems.items():
            X, X_test, y, y_test = train_test_split(X, y, train_size=n, stratify=y, random_state=0)
            print(f"# {label}, N = K = {n}")
            fast, slow = both_solvers(X, y, X_test, y_test)
            print(
                f"# sequential / reweighted: {slow['cpu'] / fast['cpu']:.1f}x cpu "
                f"(target >= {10 if n == 1000 else 20}); evidence "
                f"{fast['evidence'] - slow['evidence']:+.3f} (target >= -1); accuracy "
                f"{fast['accuracy'] - slow['accuracy']:+.4f} (target within 0.01)"
            )


def centres(args):
    X, y = make_classification(n_samples=25000, n_features=20, random_state=0)
    X, X_test, y, y_test = X[:20000], X[20000:], y[:20000], y[20000:]
    header()
    svc = fit_line("svc", SVC(), X, y, X_test, y_test)
    fast = fit_line(
        "reweighted",
        LumoVexClassifier(centers=500, random_state=0, solver="reweighted"),
        X,
        y,
        X_test,
        y_test,
    )
    print(
        f"# reweighted / svc: fit {fast['cpu'] / svc['cpu']:.2f}x cpu (target <= 0.5); "
        f"accuracy {fast['accuracy'] - svc['accuracy']:+.4f} (target >= -0.01); kept "
        f"{fast['kept'] / svc['kept']:.3f} (target <= 0.1)"
    )
    if args.sequential:
        slow = fit_line(
            "sequential",
            LumoVexClassifier(centers=500, random_state=0, solver="sequential"),
            X,
            y,
            X_test,
            y_test,
        )
        print(
            f"# log loss reweighted - sequential {fast['loss'] - slow['loss']:+.4f} "
            f"(target <= 0.015)"
        )


def digits(_):
    X, y = load_digits(return_X_y=True)
    X = StandardScaler().fit_transform(X)
    header()
    for label, targets in (("8-vs-rest", (y == 8).astype(int)), ("ten", y)):
        X_train, X_test, y_train, y_test = train_test_split(
            X, targets, test_size=0.25, stratify=targets, random_state=0
        )
        print(f"# digits {label}")
        svc = fit_line("svc", SVC(), X_train, y_train, X_test, y_test)
        model = fit_line("lumovex", LumoVexClassifier(), X_train, y_train, X_test, y_test)
        print(f"# accuracy lumovex - svc {model['accuracy'] - svc['accuracy']:+.4f} (>= -0.01)")


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("case", choices=("small", "square", "centres", "digits"))
    parser.add_argument("--sequential", action="store_true", help="centres: fit it as well")
    args = parser.parse_args()
    {"small": small, "square": square, "centres": centres, "digits": digits}[args.case](args)
    np.seterr(all="ignore")


if __name__ == "__main__":
    main()
