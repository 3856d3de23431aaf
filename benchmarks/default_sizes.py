"""Default settings at 20,000 and 100,000 rows of friedman1, and how centres are drawn.

make_friedman1(noise=1.0, random_state=0) with 20,000 more rows held out;
every model in a pipeline after StandardScaler. One line per case: rows,
model, fit seconds (process CPU time), test R^2 and, for LumoVex, the
functions kept.

    OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 python3 benchmarks/default_sizes.py
    python3 benchmarks/default_sizes.py --centres 250,500,1000   # the draws compared

The default is LumoVexRegressor(); beside it SVR() at 20,000 rows and
Nystroem(n_components=1000) + Ridge() at 100,000. --centres compares, at
each size and count, centres drawn uniformly from the rows ("random", what
an int centers draws), k-means++ seeding on all rows and on a sample of 20
per centre, and the centres of MiniBatchKMeans; their time is in the fit's.
"""

import argparse
import time
import warnings

import numpy as np
from sklearn.cluster import MiniBatchKMeans, kmeans_plusplus
from sklearn.datasets import make_friedman1
from sklearn.kernel_approximation import Nystroem
from sklearn.linear_model import Ridge
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVR

from lumovex import LumoVexRegressor


def drawn_centres(method, X, count):
    rng = np.random.RandomState(0)
    if method == "random":
        return X[np.sort(rng.choice(X.shape[0], count, replace=False))]
    if method == "kmeans++":
        return kmeans_plusplus(X, count, random_state=0)[0]
    if method == "kmeans++ sample":
        sample = X[rng.choice(X.shape[0], min(X.shape[0], 20 * count), replace=False)]
        return kmeans_plusplus(sample, count, random_state=0)[0]
    return MiniBatchKMeans(count, random_state=0, n_init=1).fit(X).cluster_centers_


def timed_fit(model, X, y):
    began = time.process_time()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(X, y)
    return time.process_time() - began


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sizes", default="20000,100000")
    parser.add_argument("--centres", default="", help="centre counts to compare the draws at")
    args = parser.parse_args()
    for n in (int(size) for size in args.sizes.split(",")):
        X, y = make_friedman1(n + 20000, noise=1.0, random_state=0)
        X, X_test, y, y_test = X[:n], X[n:], y[:n], y[n:]
        if args.centres:
            scaler = StandardScaler().fit(X)
            Z, Z_test = scaler.transform(X), scaler.transform(X_test)
            for count in (int(c) for c in args.centres.split(",")):
                for method in ("random", "kmeans++", "kmeans++ sample", "minibatch k-means"):
                    began = time.process_time()
                    centres = drawn_centres(method, Z, count)
                    seconds = time.process_time() - began
                    model = LumoVexRegressor(centers=centres)
                    seconds += timed_fit(model, Z, y)
                    r2 = model.score(Z_test, y_test)
                    print(
                        f"{n:7d}  {count:5d} {method:18s} fit {seconds:6.2f} s  R2 {r2:.4f}  "
                        f"R2/s {r2 / seconds:.3f}  M {model.support_.size}",
                        flush=True,
                    )
            continue
        other = (
            ("SVR", SVR())
            if n <= 50000
            else ("Nystroem(1000)+Ridge", make_pipeline(Nystroem(n_components=1000), Ridge()))
        )
        for name, estimator in (("LumoVexRegressor()", LumoVexRegressor()), other):
            model = make_pipeline(StandardScaler(), estimator)
            seconds = timed_fit(model, X, y)
            kept = f"  M {estimator.support_.size}" if name.startswith("Lumo") else ""
            print(
                f"{n:7d}  {name:22s} fit {seconds:6.2f} s  R2 {model.score(X_test, y_test):.4f}"
                f"{kept}",
                flush=True,
            )


if __name__ == "__main__":
    main()
