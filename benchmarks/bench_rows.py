"""The classifier on many rows, its kernel values computed for each pass, against
Nystroem(500) + LogisticRegression in the same run.

One line per fit: CPU seconds of the fit, held-out accuracy and log loss, and
the peak resident memory of the process during the fit above its value before
it (the data, made before, are not counted). Run with one BLAS thread:

    OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 python3 benchmarks/bench_rows.py --n 1000000
    OPENBLAS_NUM_THREADS=1 python3 benchmarks/bench_rows.py --n 100000 --stored-too
    OPENBLAS_NUM_THREADS=1 python3 benchmarks/bench_rows.py --n 50000 --gram columns --skip-pipeline
    OPENBLAS_NUM_THREADS=1 python3 benchmarks/bench_rows.py --n 100000 --subsample both

--subsample both fits the classifier twice, without and with the subsample
stage whatever N (default: as the classifier decides by N).
"""

import argparse
import threading
import time
import warnings

import psutil
from sklearn.datasets import make_classification
from sklearn.kernel_approximation import Nystroem
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score, log_loss
from sklearn.pipeline import make_pipeline
from threadpoolctl import threadpool_limits

from lumovex import LumoVexClassifier, _row_passes


def measured(fit):
    """(CPU seconds, peak RSS above the start in MiB) of fit()."""
    me = psutil.Process()
    start = me.memory_info().rss
    peak, done = [start], threading.Event()

    def watch():
        while not done.is_set():
            peak[0] = max(peak[0], me.memory_info().rss)
            time.sleep(0.02)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    began = time.process_time()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fit()
    seconds = time.process_time() - began
    done.set()
    watcher.join()
    return seconds, (peak[0] - start) / 2**20


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--centers", type=int, default=500)
    parser.add_argument("--gram", choices=["whole", "columns"], default="whole")
    parser.add_argument("--skip-pipeline", action="store_true")
    parser.add_argument("--subsample", choices=["default", "both"], default="default")
    parser.add_argument("--feature-count", type=int, default=20)
    parser.add_argument(
        "--stored-too", action="store_true", help="also the fit on the stored candidate matrix"
    )
    args = parser.parse_args()
    _row_passes.WHOLE_GRAM = args.gram == "whole"
    X, y = make_classification(
        n_samples=args.n + 50_000, n_features=args.feature_count, random_state=0
    )
    X_train, y_train, X_test, y_test = X[: args.n], y[: args.n], X[args.n :], y[args.n :]
    print(f"N={args.n} centers={args.centers} data {X_train.nbytes / 2**20:.0f} MiB")
    models = {
        "lumovex": LumoVexClassifier(centers=args.centers, random_state=0),
        "nystroem+logreg": make_pipeline(
            Nystroem(n_components=args.centers, random_state=0), LogisticRegression()
        ),
    }
    if args.stored_too:
        models["lumovex stored"] = LumoVexClassifier(centers=args.centers, random_state=0)
    if args.subsample == "both":
        models["lumovex sub16"] = LumoVexClassifier(centers=args.centers, random_state=0)
    if args.skip_pipeline:
        del models["nystroem+logreg"]
    with threadpool_limits(limits=1):
        for name, model in models.items():
            # Kernel rows per pass for "lumovex" at any size; a stored matrix otherwise.
            _row_passes.ON_DEMAND_MIN_ENTRIES = 2**62 if name == "lumovex stored" else 0
            if args.subsample == "both":
                _row_passes.SUBSAMPLE_MIN_ROWS = 0 if name == "lumovex sub16" else 2**62
            seconds, peak = measured(lambda model=model: model.fit(X_train, y_train))
            proba = model.predict_proba(X_test)
            accuracy = accuracy_score(y_test, proba.argmax(axis=1))
            extra = ""
            if name.startswith("lumovex"):
                extra = (
                    f" kept={model.support_.size} outer={model.n_iter_[0]} gram={args.gram}"
                    f" evidence={model.log_marginal_likelihood_[0][-1]:.3f}"
                    f" stopped_by={model.stopped_by_[0]}"
                )
            print(
                f"{name:16s} fit {seconds:8.1f} s CPU  accuracy {accuracy:.4f}  "
                f"log loss {log_loss(y_test, proba):.4f}  peak +{peak:.0f} MiB{extra}",
                flush=True,
            )


if __name__ == "__main__":
    main()
