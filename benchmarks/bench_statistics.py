"""Regressor fits with candidate centres: from the N x K basis or from its statistics.

Two modes:

  python3 benchmarks/bench_statistics.py --ratios 1,2,4,8 --centers 300
      For each N = ratio * centers: LumoVexRegressor(centers=..., gamma=1.2)
      on make_friedman1 fitted once on the N x K basis and once from the
      sufficient statistics (the switch the estimator makes on its own is
      forced both ways), in that order, in one process. One line per fit.

  python3 benchmarks/bench_statistics.py --against-nystroem --n 200000 --centers 1000
      LumoVexRegressor(centers=1000, gamma=1.2) against
      make_pipeline(Nystroem(n_components=1000, gamma=1.2), Ridge()) on the
      same data: fit seconds, test R^2 and the number of centres kept.

Columns: N, K, path (basis or stats), seconds (wall) and cpu_s (process CPU,
every thread) of the whole fit (kernel, statistics and engine), iters, M
(centres kept), rmse against the noiseless Friedman function on 2000
held-out points, r2 on a noisy test set of the same size.
"""

import argparse
import resource
import time
import warnings

import numpy as np
from sklearn.datasets import make_friedman1
from sklearn.exceptions import ConvergenceWarning
from sklearn.kernel_approximation import Nystroem
from sklearn.linear_model import Ridge
from sklearn.metrics import r2_score
from sklearn.pipeline import make_pipeline

from lumovex import LumoVexRegressor
from lumovex.estimators._engine_run import Routes


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def data(n, seed=0):
    X, y = make_friedman1(n_samples=n, noise=1.0, random_state=seed)
    X_test, y_test = make_friedman1(n_samples=2000, noise=1.0, random_state=seed + 1)
    clean = make_friedman1(n_samples=2000, noise=0.0, random_state=seed + 1)[1]
    return X, y, X_test, y_test, clean


def timed_fit(model, X, y):
    start_wall, start_cpu = time.perf_counter(), cpu_seconds()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        model.fit(X, y)
    return time.perf_counter() - start_wall, cpu_seconds() - start_cpu


def compare_paths(ratios, centers, max_iter):
    print(
        f"{'N':>8} {'K':>5} {'path':>6} {'seconds':>8} {'cpu_s':>8} {'iters':>6} {'M':>5} "
        f"{'rmse':>7} {'r2':>7}"
    )
    for ratio in ratios:
        n = int(ratio * centers)
        X, y, X_test, y_test, clean = data(n)
        for path, threshold in (("basis", float("inf")), ("stats", 0)):
            model = LumoVexRegressor(gamma=1.2, centers=centers, random_state=0, max_iter=max_iter)
            model._routes = Routes(statistics_min_ratio=threshold)
            seconds, cpu = timed_fit(model, X, y)
            prediction = model.predict(X_test)
            rmse = np.sqrt(np.mean((prediction - clean) ** 2))
            print(
                f"{n:>8} {centers:>5} {path:>6} {seconds:>8.3f} {cpu:>8.3f} "
                f"{model.n_iter_:>6} {model.support_.size:>5} {rmse:>7.4f} "
                f"{r2_score(y_test, prediction):>7.4f}",
                flush=True,
            )


def against_nystroem(n, centers, max_iter):
    X, y, X_test, y_test, clean = data(n)
    ours = LumoVexRegressor(gamma=1.2, centers=centers, random_state=0, max_iter=max_iter)
    theirs = make_pipeline(Nystroem(n_components=centers, gamma=1.2, random_state=0), Ridge())
    print(
        f"{'model':>10} {'N':>8} {'K':>5} {'seconds':>8} {'cpu_s':>8} {'r2':>7} {'rmse':>7} "
        f"{'kept':>5} {'iters':>6}"
    )
    for name, model in (("nystroem", theirs), ("lumovex", ours)):
        seconds, cpu = timed_fit(model, X, y)
        prediction = model.predict(X_test)
        kept = model.support_.size if name == "lumovex" else centers
        iters = model.n_iter_ if name == "lumovex" else 0
        print(
            f"{name:>10} {n:>8} {centers:>5} {seconds:>8.2f} {cpu:>8.2f} "
            f"{r2_score(y_test, prediction):>7.4f} "
            f"{np.sqrt(np.mean((prediction - clean) ** 2)):>7.4f} {kept:>5} {iters:>6}",
            flush=True,
        )


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--ratios", default="1,2,4,8", help="N / centers, comma-separated")
    parser.add_argument("--centers", type=int, default=300)
    parser.add_argument("--max-iter", type=int, default=1000)
    parser.add_argument("--against-nystroem", action="store_true")
    parser.add_argument("--n", type=int, default=200000)
    args = parser.parse_args()
    if args.against_nystroem:
        against_nystroem(args.n, args.centers, args.max_iter)
    else:
        compare_paths([float(r) for r in args.ratios.split(",")], args.centers, args.max_iter)


if __name__ == "__main__":
    main()
