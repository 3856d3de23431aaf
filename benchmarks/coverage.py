"""Coverage of +-2 std predictive intervals: plain, augmented, and a Gaussian process.

Noisy sinc (noise 0.1) on 200 training points in [-10, 10]: held-out points
in the same range, points just beyond it ([10, 15]) and far away ([40, 60]);
friedman1 (noise 1.0, standardised inputs) on 750 training points: held-out
points, and the same points shifted by 2 standard deviations in every
feature. One line per case: fraction of test targets inside mean +- 2 std,
and the mean predicted std. The Gaussian process is scikit-learn's
GaussianProcessRegressor with a constant times RBF plus white-noise kernel,
fitted by maximum marginal likelihood.

    python3 benchmarks/coverage.py
"""

import warnings
from functools import partial

import numpy as np
from sklearn.datasets import make_friedman1
from sklearn.gaussian_process import GaussianProcessRegressor
from sklearn.gaussian_process.kernels import RBF, ConstantKernel, WhiteKernel
from sklearn.preprocessing import StandardScaler

from lumovex import LumoVexRegressor


def sinc_data(rng):
    def draw(low, high, n):
        X = rng.uniform(low, high, (n, 1)) * rng.choice([-1, 1], (n, 1))
        return X, np.sinc(X.ravel() / np.pi) + 0.1 * rng.standard_normal(n)

    X, y = draw(0, 10, 200)
    return (
        X,
        y,
        {"held-out": draw(0, 10, 1000), "beyond": draw(10, 15, 1000), "far": draw(40, 60, 1000)},
    )


def friedman_data():
    X, y = make_friedman1(1750, noise=1.0, random_state=0)
    scaler = StandardScaler().fit(X[:750])
    X = scaler.transform(X)
    return (
        X[:750],
        y[:750],
        {
            "held-out": (X[750:], y[750:]),
            "shifted": (X[750:] + 2.0, make_friedman1_shifted(scaler, X[750:])),
        },
    )


def make_friedman1_shifted(scaler, X):
    # The Friedman function at the shifted points, with the same noise level.
    Z = scaler.inverse_transform(X + 2.0)
    f = (
        10 * np.sin(np.pi * Z[:, 0] * Z[:, 1])
        + 20 * (Z[:, 2] - 0.5) ** 2
        + 10 * Z[:, 3]
        + 5 * Z[:, 4]
    )
    return f + np.random.default_rng(1).standard_normal(len(f))


def main():
    warnings.simplefilter("ignore")
    problems = {
        "sinc": (*sinc_data(np.random.default_rng(0)), 1.0),
        "friedman1": (*friedman_data(), "median"),
    }
    print(f"{'data':10s} {'points':9s} {'model':20s} {'coverage':>8s} {'mean std':>9s}")
    for name, (X, y, tests, gamma) in problems.items():
        lumovex = LumoVexRegressor(gamma=gamma, max_iter=10000).fit(X, y)
        kernel = ConstantKernel() * RBF(np.ones(X.shape[1])) + WhiteKernel()
        gp = GaussianProcessRegressor(kernel, normalize_y=True, random_state=0).fit(X, y)
        for where, (X_test, y_test) in tests.items():
            for model, predict in [
                ("LumoVex", partial(lumovex.predict, return_std=True)),
                ("LumoVex augmented", partial(lumovex.predict, return_std=True, augment=True)),
                ("GaussianProcess", partial(gp.predict, return_std=True)),
            ]:
                mean, std = predict(X_test)
                inside = np.mean(np.abs(y_test - mean) <= 2 * std)
                print(
                    f"{name:10s} {where:9s} {model:20s} {inside:8.3f} {std.mean():9.3f}", flush=True
                )


if __name__ == "__main__":
    main()
