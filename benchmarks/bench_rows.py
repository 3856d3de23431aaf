"""The classifier on many rows, its kernel values computed for each pass, against
Nystroem(500) + LogisticRegression in the same run.

One line per fit: CPU seconds of the fit, held-out accuracy and log loss, and
the peak resident memory of the process during the fit above its value before
it (the data, made before, are not counted). Run with one BLAS thread:

    OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 python3 benchmarks/bench_rows.py --n 1000000
    OPENBLAS_NUM_THREADS=1 python3 benchmarks/bench_rows.py --n 100000 --variants default,stored
    OPENBLAS_NUM_THREADS=1 python3 benchmarks/bench_rows.py --n 50000 --gram columns --skip-pipeline
    OPENBLAS_NUM_THREADS=1 python3 benchmarks/bench_rows.py --n 100000 --variants direct,sub16

--variants names the classifier fits (kernel rows per pass in all but
"stored"): "default" as the classifier decides by N, "direct" without the
subsample stage and without a kernel cache (the route before them),
"direct-notol" that with tol=0 (the early stop off), "sub16"
with the subsample stage whatever N, "nocache" the default without a cache,
"stored" on the stored candidate matrix without the subsample stage.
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
from lumovex.estimators._engine_run import ROUTES, Routes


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
    parser.add_argument("--variants", default="default")
    parser.add_argument("--feature-count", type=int, default=20)
    parser.add_argument("--verbose", type=int, default=0, help="the classifier's verbose")
    args = parser.parse_args()
    _row_passes.WHOLE_GRAM = args.gram == "whole"
    X, y = make_classification(
        n_samples=args.n + 50_000, n_features=args.feature_count, random_state=0
    )
    X_train, y_train, X_test, y_test = X[: args.n], y[: args.n], X[args.n :], y[args.n :]
    print(f"N={args.n} centers={args.centers} data {X_train.nbytes / 2**20:.0f} MiB")
    never, always = 2**62, 0
    # (kernel rows from this many entries, subsample stage from this many
    # rows, cache_size, tol)
    tol = LumoVexClassifier().tol
    variants = {
        "default": (always, ROUTES.subsample_min_rows, None, tol),
        "direct": (always, never, 0, tol),
        "direct-notol": (always, never, 0, 0.0),
        "sub16": (always, always, None, tol),
        "nocache": (always, ROUTES.subsample_min_rows, 0, tol),
        "stored": (never, never, 0, tol),
    }
    models = {
        f"lumovex {name}": (
            variants[name],
            LumoVexClassifier(
                centers=args.centers,
                random_state=0,
                cache_size=variants[name][2],
                tol=variants[name][3],
                verbose=args.verbose,
            ),
        )
        for name in args.variants.split(",")
    }
    if args.skip_pipeline:
        # Its Nystroem features alone are N x K float64; at 1,000,000 rows the
        # fit's peak was 2.0 times that (the features and a copy).
        features = 8 * args.n * args.centers / 2**30
        print(
            f"nystroem+logreg    not run: features {features:.1f} GiB, "
            f"peak about +{2 * features:.1f} GiB"
        )
    else:
        pipeline = make_pipeline(
            Nystroem(n_components=args.centers, random_state=0), LogisticRegression()
        )
        models["nystroem+logreg"] = (None, pipeline)
    with threadpool_limits(limits=1):
        for name, (variant, model) in models.items():
            if variant is not None:
                model._routes = Routes(
                    on_demand_min_entries=variant[0], subsample_min_rows=variant[1]
                )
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
                f"{name:18s} fit {seconds:8.1f} s CPU  accuracy {accuracy:.4f}  "
                f"log loss {log_loss(y_test, proba):.4f}  peak +{peak:.0f} MiB{extra}",
                flush=True,
            )


if __name__ == "__main__":
    main()
