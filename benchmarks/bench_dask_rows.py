"""A classifier fit on a lazily generated Dask array on a 2-worker LocalCluster:
the client's and the workers' memory, the fit's time and its accuracy.

The rows are made on the workers (a seeded generator per chunk) and never
reach the client: every pass of the fit returns sums of at most K x K
values. The rows are persisted on the workers before the fits, so that the
fits of several variants read the same chunks and their times leave the
rows' making out. Prints per fit its wall time, the workers' and the
client's CPU seconds, the client's peak resident memory and each worker's
before the fit (its rows included) and at its peak (sampled every 20 ms,
the interpreters and their imports included), and the held-out accuracy and
log loss on 50,000 rows made in memory by the same rule.

--data smooth: standard normal features, labels by a smooth rule of four of
them with noise the model cannot see. --data classification: the problem of
make_classification's defaults (2 classes of 2 clusters each on the vertices
of a square in 2 informative features, each cluster with its own random
covariance, 2 redundant features that mix them, the rest noise, 1% of the
labels drawn again, the features in a random order), its structure drawn
once from the seed and its rows chunk by chunk: the same family as
bench_rows.py's data, not the same rows.

--variants: "default" as the classifier decides by N; "direct" without the
subsample stage (the Dask route before it had one). Run with one BLAS
thread (the workers inherit the environment):

    export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
    python3 benchmarks/bench_dask_rows.py --n 5000000 --centers 30
    python3 benchmarks/bench_dask_rows.py --data classification --n 1000000 \
        --centers 500 --variants direct,default
    python3 benchmarks/bench_dask_rows.py --data classification --n 10000000 \
        --centers 500 --verbose 2 --report 60
"""

import argparse
import logging
import os
import threading
import time
import warnings

import dask
import dask.array as da
import numpy as np
import psutil
from dask.distributed import Client, LocalCluster
from sklearn.metrics import log_loss

from lumovex import LumoVexClassifier
from lumovex.estimators._engine_run import ROUTES, Routes

FEATURES = 20
HELD_OUT = 50_000


def smooth_labels(X):
    # A smooth boundary in two of the features, a tenth of the labels flipped
    # by a feature the model cannot use.
    score = X[:, 0] + np.sin(2 * X[:, 1]) + 0.3 * X[:, 2] * X[:, 3]
    return (score + 0.5 * X[:, -1] > 0).astype(np.int64)


def smooth_rows(n_rows, seed, chunk):
    X = np.random.default_rng([seed, chunk]).standard_normal((n_rows, FEATURES))
    return X, smooth_labels(X)


def classification_rows(n_rows, seed, chunk):
    """n_rows of make_classification's default problem with FEATURES features."""
    structure = np.random.default_rng(seed)
    # Clusters 0-3 on the vertices of [-1, 1]^2; cluster k is of class k % 2.
    centroids = np.array([[-1.0, -1.0], [1.0, 1.0], [-1.0, 1.0], [1.0, -1.0]])
    covariances = 2 * structure.uniform(size=(4, 2, 2)) - 1
    mixing = 2 * structure.uniform(size=(2, 2)) - 1
    order = structure.permutation(FEATURES)
    rng = np.random.default_rng([seed, chunk])
    cluster = rng.permutation(np.arange(n_rows) % 4)
    informative = np.einsum("ni,nij->nj", rng.standard_normal((n_rows, 2)), covariances[cluster])
    informative += centroids[cluster]
    X = np.empty((n_rows, FEATURES))
    X[:, :2] = informative
    X[:, 2:4] = informative @ mixing
    X[:, 4:] = rng.standard_normal((n_rows, FEATURES - 4))
    y = cluster % 2
    flipped = rng.uniform(size=n_rows) < 0.01
    y[flipped] = rng.integers(2, size=flipped.sum())
    return np.ascontiguousarray(X[:, order]), y.astype(np.int64)


MAKERS = {"smooth": smooth_rows, "classification": classification_rows}


def lazy_rows(make, n, chunk, seed):
    """X and y as Dask arrays whose chunks are made by make(rows, seed, chunk number)."""
    blocks = []
    for number, start in enumerate(range(0, n, chunk)):
        rows = min(chunk, n - start)
        made = dask.delayed(make, nout=2, pure=True)(rows, seed, number)
        blocks.append(
            (
                da.from_delayed(made[0], (rows, FEATURES), dtype=np.float64),
                da.from_delayed(made[1], (rows,), dtype=np.int64),
            )
        )
    return da.concatenate([x for x, _ in blocks]), da.concatenate([y for _, y in blocks])


class Watch:
    """Peak resident memory of processes, sampled every 20 ms in a thread.

    With report > 0, prints the peaks so far and the CPU seconds every report
    seconds, so that a long run's log says how far it got.
    """

    def __init__(self, pids, report=0):
        self.processes = [psutil.Process(pid) for pid in pids]
        self.before = [p.memory_info().rss for p in self.processes]
        self.peak = list(self.before)
        self.cpu = [sum(p.cpu_times()[:2]) for p in self.processes]
        self.report = report
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        began = last = time.perf_counter()
        while not self.done.is_set():
            for k, process in enumerate(self.processes):
                self.peak[k] = max(self.peak[k], process.memory_info().rss)
            if self.report and time.perf_counter() - last >= self.report:
                last = time.perf_counter()
                cpu = [sum(p.cpu_times()[:2]) - c for p, c in zip(self.processes, self.cpu)]
                print(
                    f"[watch] {last - began:.0f} s: CPU s {', '.join(f'{c:.0f}' for c in cpu)}; "
                    f"peak RSS MiB {', '.join(f'{p / 2**20:.0f}' for p in self.peak)} "
                    f"(client, workers)",
                    flush=True,
                )
            time.sleep(0.02)

    def stop(self):
        self.done.set()
        self.thread.join()
        return [sum(p.cpu_times()[:2]) - cpu for p, cpu in zip(self.processes, self.cpu)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=5_000_000)
    parser.add_argument("--centers", type=int, default=50)
    parser.add_argument("--chunk", type=int, default=250_000)
    parser.add_argument("--data", choices=sorted(MAKERS), default="smooth")
    parser.add_argument("--variants", default="default")
    parser.add_argument("--verbose", type=int, default=0, help="the classifier's verbose")
    parser.add_argument("--report", type=float, default=0, help="seconds between [watch] lines")
    args = parser.parse_args()
    make = MAKERS[args.data]
    # The smooth rule's width; the classification problem takes the default
    # "median", as bench_rows.py does.
    gamma = {"smooth": 0.05, "classification": "median"}[args.data]
    routes = {"default": ROUTES, "direct": Routes(subsample_min_rows=2**62)}
    MiB = 2**20
    with (
        LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
            silence_logs=logging.ERROR,
        ) as cluster,
        Client(cluster) as client,
    ):
        workers = sorted(client.run(os.getpid).values())
        X, y = lazy_rows(make, args.n, args.chunk, seed=0)
        began = time.perf_counter()
        X, y = dask.persist(X, y)
        client.wait_for_workers(2)
        dask.distributed.wait([X, y])
        print(
            f"N={args.n} x {FEATURES} ({args.data}), chunks of {args.chunk}: array "
            f"{X.nbytes / MiB:.0f} MiB, made and persisted on the workers in "
            f"{time.perf_counter() - began:.0f} s; centers={args.centers} gamma={gamma}",
            flush=True,
        )
        # The same structure, rows of a chunk number no training chunk has.
        X_test, y_test = make(HELD_OUT, 0, 2**32 - 1)
        for name in args.variants.split(","):
            model = LumoVexClassifier(
                centers=args.centers, gamma=gamma, random_state=0, verbose=args.verbose
            )
            model._routes = routes[name]
            watch = Watch([os.getpid(), *workers], args.report)
            began, client_cpu = time.perf_counter(), time.process_time()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                model.fit(X, y)
            seconds, client_cpu = time.perf_counter() - began, time.process_time() - client_cpu
            cpu = watch.stop()
            proba = model.predict_proba(X_test)
            accuracy = float(np.mean(model.classes_[proba.argmax(axis=1)] == y_test))
            memory = ", ".join(
                f"{before / MiB:.0f} -> {peak / MiB:.0f}"
                for before, peak in zip(watch.before[1:], watch.peak[1:])
            )
            print(
                f"{name:8s} fit {seconds:7.1f} s wall, workers {sum(cpu[1:]):7.1f} s CPU "
                f"({', '.join(f'{c:.0f}' for c in cpu[1:])}), client {client_cpu:.1f} s CPU; "
                f"client RSS {watch.before[0] / MiB:.0f} -> peak {watch.peak[0] / MiB:.0f} MiB, "
                f"workers' RSS before -> peak {memory} MiB; accuracy {accuracy:.4f} "
                f"log loss {log_loss(y_test, proba):.4f} kept {model.support_.size} "
                f"outer {model.n_iter_[0]} evidence {model.log_marginal_likelihood_[0][-1]:.3f} "
                f"stopped_by {model.stopped_by_[0]}",
                flush=True,
            )


if __name__ == "__main__":
    main()
