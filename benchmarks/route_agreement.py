"""Whether the in-memory and the Dask (statistics) routes of one default fit agree.

400 rows of friedman1 (noise 1) per seed, 40 drawn centres (the sizes at
which a default fit changes route made small), learned scales; the fit in
memory against a Dask fit of chunks of --chunks rows, both from statistics.
One line per seed: whether the supports are equal, their sizes, the
difference of test R^2 on 2000 other rows and the largest difference of the
predictions there over their std. --noise sets the share of the process's
noise the selecting run holds (the default is the estimator's own).

--perturb instead runs the engine on the in-memory fit's centred statistics,
as they are and with the Gram matrix times (1 + 1e-15 e), e standard normal,
symmetrised: how often rounding alone moves the selection.

    OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 python3 benchmarks/route_agreement.py --noise 0.5
    OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 python3 benchmarks/route_agreement.py --perturb
"""

import argparse
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import dask.array as da  # noqa: E402
import numpy as np  # noqa: E402
from sklearn.datasets import make_friedman1  # noqa: E402
from sklearn.metrics import r2_score  # noqa: E402

import lumovex.estimators._regressor as regressor  # noqa: E402
from _lumovex_bindings import Likelihood  # noqa: E402
from lumovex import LumoVexRegressor  # noqa: E402
from lumovex.estimators._engine_run import Routes, run_engine  # noqa: E402

ROUTES = Routes(all_rows_centres=200, drawn_centres=40)


def routes(seeds, chunks):
    X_test, y_test = make_friedman1(n_samples=2000, noise=1.0, random_state=1000)
    for seed in seeds:
        X, y = make_friedman1(n_samples=400, noise=1.0, random_state=seed)
        local, spread = LumoVexRegressor(random_state=0), LumoVexRegressor(random_state=0)
        local._routes = spread._routes = ROUTES
        local.fit(X, y)
        spread.fit(da.from_array(X, chunks=chunks), da.from_array(y, chunks=chunks))
        a, b = local.predict(X_test), spread.predict(X_test)
        print(
            f"seed {seed}: same support {np.array_equal(local.support_, spread.support_)}, "
            f"M {local.support_.size} and {spread.support_.size}, "
            f"R^2 difference {abs(r2_score(y_test, a) - r2_score(y_test, b)):.4f}, "
            f"largest prediction difference / std {np.max(np.abs(a - b)) / np.std(a):.3f}",
            flush=True,
        )


def perturbed(seed, draws):
    runs = []
    real = regressor.run_engine

    def keep_first(likelihood, settings, basis, targets, progress, start=None):
        runs.append((settings, basis))
        return real(likelihood, settings, basis, targets, progress, start=start)

    regressor.run_engine = keep_first
    try:
        X, y = make_friedman1(n_samples=400, noise=1.0, random_state=seed)
        model = LumoVexRegressor(random_state=0)
        model._routes = ROUTES
        model.fit(X, y)
    finally:
        regressor.run_engine = real
    settings, statistics = runs[0]  # the selecting run of the fit itself
    base = run_engine(Likelihood.Gaussian, settings, statistics, None, None).support
    rng = np.random.default_rng(0)
    moved = 0
    for _ in range(draws):
        gram = statistics.gram * (1 + 1e-15 * rng.standard_normal(statistics.gram.shape))
        run = run_engine(
            Likelihood.Gaussian, settings, statistics._replace(gram=(gram + gram.T) / 2), None, None
        )
        moved += not np.array_equal(run.support, base)
    print(f"seed {seed}: {base.size} kept; the selection moved in {moved} of {draws} draws")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--noise", type=float, default=regressor._SELECTION_NOISE)
    parser.add_argument("--seeds", type=int, default=10)
    parser.add_argument("--chunks", type=int, default=150)
    parser.add_argument("--perturb", action="store_true")
    args = parser.parse_args()
    regressor._SELECTION_NOISE = args.noise
    print(f"selection noise {args.noise} of the process's")
    if args.perturb:
        for seed in range(args.seeds):
            perturbed(seed, 6)
    else:
        routes(range(args.seeds), args.chunks)
