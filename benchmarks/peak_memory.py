"""Peak memory of estimator fits, in copies of their largest block, against what the guard counts.

One line per case: case, N, K, the block's size, the peak of the process tree
(the proportional set size of this process and its workers, sampled every
10 ms, above its value before the fit) in blocks, and the blocks the memory
guard counts for that path. Worker interpreters' own memory is in the peak:
the "start workers" line runs first (the same fit on a tenth of the rows) and
holds their start-up, so the n_jobs=2 line after it, on workers that joblib
keeps alive, holds only the fit.

    python3 benchmarks/peak_memory.py            # N = 3000
    python3 benchmarks/peak_memory.py --n 2000
"""

import argparse
import threading
import time
import warnings

import numpy as np
import psutil

from lumovex import LumoVexClassifier, LumoVexRegressor


def peak_above_start(fit):
    me = psutil.Process()

    def total():
        size = 0
        for process in [me, *me.children(recursive=True)]:
            try:
                size += process.memory_full_info().pss
            except psutil.Error:
                pass
        return size

    start = total()
    peak, done = [start], threading.Event()

    def watch():
        while not done.is_set():
            peak[0] = max(peak[0], total())
            time.sleep(0.01)

    watcher = threading.Thread(target=watch)
    watcher.start()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fit()
    done.set()
    watcher.join()
    return peak[0] - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=3000)
    n = parser.parse_args().n
    rng = np.random.default_rng(0)
    X, y = rng.standard_normal((n, 2)), rng.standard_normal(n)
    classes = np.arange(n) % 3
    block = 8 * n * n
    cases = [
        ("regressor", lambda: LumoVexRegressor(gamma=1.0, max_iter=30).fit(X, y), 2),
        (
            "weighted regressor",
            lambda: LumoVexRegressor(gamma=1.0, max_iter=30).fit(
                X, y, sample_weight=rng.uniform(1, 2, n)
            ),
            5,
        ),
        (
            "one-vs-rest n_jobs=1",
            lambda: LumoVexClassifier(gamma=1.0, max_iter=30).fit(X, classes),
            2,
        ),
        (
            "start workers n_jobs=2 (N/10)",
            lambda: LumoVexClassifier(gamma=1.0, max_iter=30, n_jobs=2).fit(
                X[: n // 10], classes[: n // 10]
            ),
            None,
        ),
        (
            "one-vs-rest n_jobs=2",
            lambda: LumoVexClassifier(gamma=1.0, max_iter=30, n_jobs=2).fit(X, classes),
            6,
        ),
    ]
    print("case, N, K, block_MiB, peak_blocks, guard_blocks")
    for name, fit, guard in cases:
        peak = peak_above_start(fit)
        print(f"{name}, {n}, {n}, {block / 2**20:.1f}, {peak / block:.2f}, {guard}")


if __name__ == "__main__":
    main()
