"""A classifier fit on a lazily generated Dask array on a 2-worker LocalCluster:
the client process's peak memory against the array's size.

The rows are made on the workers (a seeded generator per chunk) and never
reach the client: every pass of the fit returns sums of at most K x K
values. Prints the array's size, the client's peak resident memory (sampled
every 20 ms, the interpreter and its imports included) and the fit's wall
time, held-out accuracy on rows made in memory by the same rule.

    python3 benchmarks/bench_dask_rows.py --n 5000000 --centers 50
"""

import argparse
import logging
import threading
import time
import warnings

import dask.array as da
import numpy as np
import psutil
from dask.distributed import Client, LocalCluster

from lumovex import LumoVexClassifier

FEATURES = 20


def labels_of(X):
    # A smooth boundary in two of the features, a tenth of the labels flipped
    # by a feature the model cannot use.
    score = X[:, 0] + np.sin(2 * X[:, 1]) + 0.3 * X[:, 2] * X[:, 3]
    return (score + 0.5 * X[:, -1] > 0).astype(np.int64)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=5_000_000)
    parser.add_argument("--centers", type=int, default=50)
    parser.add_argument("--chunk", type=int, default=250_000)
    args = parser.parse_args()
    me = psutil.Process()
    peak, done = [me.memory_info().rss], threading.Event()

    def watch():
        while not done.is_set():
            peak[0] = max(peak[0], me.memory_info().rss)
            time.sleep(0.02)

    with (
        LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
            silence_logs=logging.ERROR,
        ) as cluster,
        Client(cluster),
    ):
        X = da.random.default_rng(0).standard_normal((args.n, FEATURES), chunks=(args.chunk, -1))
        y = X.map_blocks(labels_of, drop_axis=1, dtype=np.int64)
        started = me.memory_info().rss
        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        began = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model = LumoVexClassifier(centers=args.centers, gamma=0.05, random_state=0).fit(X, y)
        seconds = time.perf_counter() - began
        done.set()
        watcher.join()
    X_test = np.random.default_rng(1).standard_normal((50_000, FEATURES))
    accuracy = model.score(X_test, labels_of(X_test))
    print(
        f"N={args.n} x {FEATURES}: array {X.nbytes / 2**20:.0f} MiB, quarter "
        f"{X.nbytes / 4 / 2**20:.0f} MiB; client RSS before the fit {started / 2**20:.0f} MiB, "
        f"peak {peak[0] / 2**20:.0f} MiB; fit {seconds:.0f} s wall, kept "
        f"{model.support_.size}, outer steps {model.n_iter_[0]}, accuracy {accuracy:.4f}"
    )


if __name__ == "__main__":
    main()
