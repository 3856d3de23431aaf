"""Kernel width rules and iteration counts on scikit-learn's bundled data sets.

For every bundled regression and classification data set (and the Friedman
generators), standardise the inputs, split 75/25 (seed 0) and fit with the
rbf kernel under each width rule: "scale" (1 / (n_features * X.var())) and
"median" (1 / the median squared distance between training points), with
halved and doubled medians for context. One line per fit: data set, N, rule,
gamma, held-out score (R^2 or accuracy), kept points, iterations (largest
over one-vs-rest problems) and seconds.

    python3 benchmarks/gamma_defaults.py                 # every data set
    python3 benchmarks/gamma_defaults.py --only diabetes,friedman1
"""

import argparse
import time
import warnings

import numpy as np
from sklearn import datasets
from sklearn.metrics.pairwise import euclidean_distances
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler

from lumovex import LumoVexClassifier, LumoVexRegressor


def _linnerud(column):
    data = datasets.load_linnerud()
    return data.data, data.target[:, column]


DATA = {
    "diabetes": ("reg", lambda: datasets.load_diabetes(return_X_y=True)),
    "friedman1": ("reg", lambda: datasets.make_friedman1(1000, noise=1.0, random_state=0)),
    "friedman2": ("reg", lambda: datasets.make_friedman2(1000, noise=10.0, random_state=0)),
    "friedman3": ("reg", lambda: datasets.make_friedman3(1000, noise=0.1, random_state=0)),
    "linnerud-weight": ("reg", lambda: _linnerud(0)),
    "iris": ("clf", lambda: datasets.load_iris(return_X_y=True)),
    "wine": ("clf", lambda: datasets.load_wine(return_X_y=True)),
    "breast_cancer": ("clf", lambda: datasets.load_breast_cancer(return_X_y=True)),
    "digits": ("clf", lambda: datasets.load_digits(return_X_y=True)),
}


def median_gamma(X):
    squared = euclidean_distances(X, squared=True)[np.triu_indices(len(X), 1)]
    return 1.0 / np.median(squared)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", default=",".join(DATA))
    parser.add_argument("--max-iter", type=int, default=20000)
    args = parser.parse_args()
    print(
        f"{'data':16s} {'N':>5s} {'rule':10s} {'gamma':>8s} {'score':>7s} {'kept':>5s} "
        f"{'iters':>6s} {'seconds':>8s}"
    )
    for name in args.only.split(","):
        kind, load = DATA[name]
        X, y = load()
        X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, random_state=0)
        scaler = StandardScaler().fit(X_train)
        X_train, X_test = scaler.transform(X_train), scaler.transform(X_test)
        median = median_gamma(X_train)
        scale = 1.0 / (X_train.shape[1] * X_train.var())
        rules = [
            ("scale", scale),
            ("median/2", median / 2),
            ("median", median),
            ("2*median", 2 * median),
        ]
        for rule, gamma in rules:
            Model = LumoVexRegressor if kind == "reg" else LumoVexClassifier
            start = time.perf_counter()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                model = Model(gamma=gamma, max_iter=args.max_iter).fit(X_train, y_train)
            seconds = time.perf_counter() - start
            iters = int(np.max(model.n_iter_))
            print(
                f"{name:16s} {len(X_train):5d} {rule:10s} {gamma:8.4f} "
                f"{model.score(X_test, y_test):7.3f} {model.support_.size:5d} "
                f"{iters:6d} {seconds:8.2f}",
                flush=True,
            )


if __name__ == "__main__":
    main()
