"""The regression suite: the default regressor beside a Gaussian process and SVR.

Ten problems: friedman1 (noise 1), friedman2 (noise 100) and friedman3
(noise 0.1) at 200 and 1000 training rows, a noisy sinc (noise 0.1 on
[-10, 10]) at 100 and 400, an additive function of 2 of 8 inputs
(sin(3 x0) + 2 x1**2, noise 0.1, inputs uniform on [-1, 1]) at 300, and
diabetes (70/30 split); 1000 test rows for the generated ones. Every model
is a pipeline after StandardScaler:

- lumovex: LumoVexRegressor() with its defaults;
- gp: GaussianProcessRegressor(ConstantKernel() * RBF(np.ones(d)) +
  WhiteKernel(), normalize_y=True), one length scale per input;
- svr: SVR() with its defaults (no predictive distribution).

One line per case: problem, N, model, test R^2, NLPD (mean negative log
predictive density of the test targets in units of their standard
deviation), the fraction of test targets inside the 90% predictive
interval, fit seconds (process CPU time) and M (functions kept; support
vectors for SVR). Then one line per model with the means and the total
fit time. Run with one BLAS thread, as the figures in docs/estimators.md:

    OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 python3 benchmarks/regression_suite.py
    python3 benchmarks/regression_suite.py --models lumovex --seed 1   # another draw
    python3 benchmarks/regression_suite.py --models lumovex --uncalibrated

--uncalibrated predicts LumoVex's std with function_variance_factor_ set to
1 after the fit: the intervals of the posterior as it is, before the
calibration on held-out rows (the fit and the means are the same).
"""

import argparse
import time
import warnings

import numpy as np
from scipy.stats import norm
from sklearn.datasets import load_diabetes, make_friedman1, make_friedman2, make_friedman3
from sklearn.gaussian_process import GaussianProcessRegressor
from sklearn.gaussian_process.kernels import RBF, ConstantKernel, WhiteKernel
from sklearn.metrics import r2_score
from sklearn.model_selection import train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVR

from lumovex import LumoVexRegressor

TEST_ROWS = 1000


def sinc(n, seed):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-10, 10, (n, 1))
    return X, np.sinc(X[:, 0] / np.pi) + 0.1 * rng.standard_normal(n)


def additive(n, seed):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, (n, 8))
    return X, np.sin(3 * X[:, 0]) + 2 * X[:, 1] ** 2 + 0.1 * rng.standard_normal(n)


GENERATED = [
    ("friedman1", lambda n, s: make_friedman1(n, noise=1.0, random_state=s), (200, 1000)),
    ("friedman2", lambda n, s: make_friedman2(n, noise=100.0, random_state=s), (200, 1000)),
    ("friedman3", lambda n, s: make_friedman3(n, noise=0.1, random_state=s), (200, 1000)),
    ("sinc", sinc, (100, 400)),
    ("additive", additive, (300,)),
]


def problems(seed):
    for name, draw, sizes in GENERATED:
        for n in sizes:
            X, y = draw(n + TEST_ROWS, seed)
            yield name, X[:n], y[:n], X[n:], y[n:]
    X, y = load_diabetes(return_X_y=True)
    X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=seed)
    yield "diabetes", X_train, y_train, X_test, y_test


def model(name, n_features):
    if name == "lumovex":
        return LumoVexRegressor()
    if name == "gp":
        kernel = ConstantKernel() * RBF(np.ones(n_features)) + WhiteKernel()
        return GaussianProcessRegressor(kernel, normalize_y=True)
    return SVR()


def scores(y, mean, std):
    """R^2, NLPD in units of the targets' std, and 90% coverage (NaN without a std)."""
    r2 = r2_score(y, mean)
    if std is None:
        return r2, np.nan, np.nan
    unit = y.std()
    z = (y - mean) / std
    nlpd = np.mean(0.5 * np.log(2 * np.pi * (std / unit) ** 2) + 0.5 * z**2)
    return r2, nlpd, np.mean(np.abs(z) <= norm.ppf(0.95))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--models", default="lumovex,gp,svr")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--uncalibrated", action="store_true")
    args = parser.parse_args()
    names = args.models.split(",")
    totals = {name: [] for name in names}
    print("problem        N     model      R2     NLPD   cover90  fit_s     M")
    for problem, X, y, X_test, y_test in problems(args.seed):
        for name in names:
            pipeline = make_pipeline(StandardScaler(), model(name, X.shape[1]))
            began = time.process_time()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # the GP's bounds, SVR's iterations
                pipeline.fit(X, y)
            seconds = time.process_time() - began
            fitted = pipeline[-1]
            if name == "svr":
                mean, std, kept = pipeline.predict(X_test), None, fitted.support_.size
            else:
                if name == "lumovex" and args.uncalibrated:
                    fitted.function_variance_factor_ = 1.0
                mean, std = pipeline.predict(X_test, return_std=True)
                kept = fitted.support_.size if name == "lumovex" else X.shape[0]
            r2, nlpd, cover = scores(y_test, mean, std)
            totals[name].append((r2, nlpd, cover, seconds))
            print(
                f"{problem:12s} {X.shape[0]:5d}  {name:8s} {r2:6.3f} {nlpd:7.3f} {cover:7.3f} "
                f"{seconds:7.2f} {kept:5d}",
                flush=True,
            )
    for name, rows in totals.items():
        r2, nlpd, cover, seconds = np.array(rows).T
        print(
            f"mean {name:8s} R2 {r2.mean():.3f} (worst {r2.min():.3f})  NLPD {nlpd.mean():.3f}  "
            f"cover90 {cover.mean():.3f} [{cover.min():.3f}, {cover.max():.3f}]  "
            f"fit {seconds.sum():.2f} s"
        )


if __name__ == "__main__":
    main()
