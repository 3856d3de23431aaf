"""The classifier with candidate centres against scikit-learn's SVC.

  python3 benchmarks/bench_classifier.py --n 20000 --test 5000 --centers 500
  python3 benchmarks/bench_classifier.py --profile      # where the classifier's fit spends its time

make_classification (n_features=20, otherwise its defaults, random_state=0)
with n + test points, the last `test` of them held out. LumoVexClassifier(
centers=..., random_state=0) against SVC() (RBF kernel, gamma "scale"), both
on the raw features, in one process. One line per model: wall seconds and
process CPU seconds (every thread) of the fit, test accuracy, points kept
(centres for LumoVex, support vectors for SVC) and the engine's iterations;
then the ratios the target is stated in and the load average, which matters
on a shared machine.

--profile splits the classifier's fit instead: the gamma rule and the draw
of the centres, the N x K kernel matrix, the engine, and the rest, from
cProfile's cumulative process CPU times of the estimator's own steps.
"""

import argparse
import cProfile
import os
import pstats
import time

from bench_statistics import timed_fit
from sklearn.datasets import make_classification
from sklearn.svm import SVC

from lumovex import LumoVexClassifier


def data(n, test):
    X, y = make_classification(n_samples=n + test, n_features=20, random_state=0)
    return X[:n], y[:n], X[n:], y[n:]


def compare(n, test, centers):
    X, y, X_test, y_test = data(n, test)
    models = (("svc", SVC()), ("lumovex", LumoVexClassifier(centers=centers, random_state=0)))
    print(
        f"# load average {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores, "
        f"OPENBLAS_NUM_THREADS={os.environ.get('OPENBLAS_NUM_THREADS', 'unset')}"
    )
    print(
        f"{'model':>8} {'N':>6} {'seconds':>8} {'cpu_s':>8} {'accuracy':>8} {'kept':>5} "
        f"{'iters':>6}"
    )
    results = {}
    for name, model in models:
        seconds, cpu = timed_fit(model, X, y)
        accuracy = model.score(X_test, y_test)
        kept = model.support_.size
        iters = int(model.n_iter_.sum()) if name == "lumovex" else 0
        results[name] = seconds, cpu, accuracy, kept
        print(
            f"{name:>8} {n:>6} {seconds:>8.2f} {cpu:>8.2f} {accuracy:>8.4f} {kept:>5} {iters:>6}",
            flush=True,
        )
    (svc_s, svc_cpu, svc_acc, svc_kept), (s, cpu, acc, kept) = results["svc"], results["lumovex"]
    print(
        f"# lumovex / svc: fit {s / svc_s:.2f}x wall, {cpu / svc_cpu:.2f}x cpu (target <= 5); "
        f"accuracy {acc - svc_acc:+.4f} (target >= -0.01); kept {kept / svc_kept:.3f} "
        f"(target <= 0.1); load average now {os.getloadavg()[0]:.2f}"
    )


def profile(n, test, centers):
    X, y, _, _ = data(n, test)
    profiler = cProfile.Profile(time.process_time)
    profiler.runcall(LumoVexClassifier(centers=centers, random_state=0).fit, X, y)
    stats = pstats.Stats(profiler).stats
    total = max(entry[3] for entry in stats.values())
    steps = {
        "_design": "gamma rule and centres",
        "_candidates": "N x K kernel matrix",
        "_run_engine": "engine",
    }
    print(f"# classifier fit, N={n}, centers={centers}: cumulative process CPU seconds")
    spent = 0.0
    for (_, _, function), entry in stats.items():
        if function in steps:
            print(f"{steps[function]:>24} {entry[3]:8.2f}")
            spent += entry[3]
    print(f"{'rest':>24} {total - spent:8.2f}")
    print(f"{'whole fit':>24} {total:8.2f}")


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--n", type=int, default=20000, help="training points")
    parser.add_argument("--test", type=int, default=5000, help="held-out points")
    parser.add_argument("--centers", type=int, default=500)
    parser.add_argument("--profile", action="store_true")
    args = parser.parse_args()
    (profile if args.profile else compare)(args.n, args.test, args.centers)


if __name__ == "__main__":
    main()
