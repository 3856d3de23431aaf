"""LumoVexRegressor(centers=1000) against Nystroem(1000) + Ridge on 200,000 points.

    OPENBLAS_NUM_THREADS=1 python3 benchmarks/large_friedman.py            # N = 200,000
    OPENBLAS_NUM_THREADS=1 python3 benchmarks/large_friedman.py 20000

The main job's part (d) in one process, with CPU seconds: make_friedman1(noise=1.0,
random_state=0), 20,000 more points held out, gamma 1.2, default settings
otherwise. The regressor's CPU time is split between the sufficient statistics
and the engine run.
"""

import sys
import time

from sklearn.datasets import make_friedman1
from sklearn.kernel_approximation import Nystroem
from sklearn.linear_model import Ridge
from sklearn.pipeline import make_pipeline

import lumovex.estimators._regressor as regressor
from lumovex import LumoVexRegressor


def cpu_timed(function, seconds, key):
    def timed(*args, **kwargs):
        start = time.process_time()
        result = function(*args, **kwargs)
        seconds[key] = time.process_time() - start
        return result

    return timed


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    X, y = make_friedman1(n_samples=n + 20000, noise=1.0, random_state=0)
    X, X_test, y, y_test = X[:n], X[n:], y[:n], y[n:]
    parts = {}
    regressor.basis_statistics = cpu_timed(regressor.basis_statistics, parts, "statistics")
    regressor.run_engine = cpu_timed(regressor.run_engine, parts, "engine")
    for name, model in (
        ("LumoVexRegressor", LumoVexRegressor(gamma=1.2, centers=1000, random_state=0)),
        (
            "Nystroem + Ridge",
            make_pipeline(Nystroem(n_components=1000, gamma=1.2, random_state=0), Ridge()),
        ),
    ):
        wall, cpu = time.perf_counter(), time.process_time()
        model.fit(X, y)
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
        extra = ""
        if name == "LumoVexRegressor":
            split = ", ".join(f"{k} {v:.1f}" for k, v in parts.items())
            extra = f" ({split}), {model.support_.size} kept, {model.n_iter_} iterations"
            extra += f", ended by {model.stopped_by_}"
        print(
            f"{name}: wall {wall:.1f} s, CPU {cpu:.1f} s{extra}, "
            f"test R^2 {model.score(X_test, y_test):.4f}",
            flush=True,
        )


if __name__ == "__main__":
    main()
