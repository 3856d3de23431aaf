"""Fit time, iterations, model size and peak memory of the engine on kernel bases.

Each case (likelihood, N) runs in a fresh Python process so that its peak
resident memory (``ru_maxrss``) belongs to that case alone. The case builds an
N x N RBF basis exp(-gamma ||x - x'||^2), gamma = 1 / (n_features * X.var()),
on scikit-learn's make_friedman1 (Gaussian) or make_classification (Bernoulli)
data, and times only ``_lumovex_bindings.LumoVex(...).inference(basis,
targets)`` with ``use_bias=True``, so K = N + 1. Small sizes keep the best of a
few repeats.

Columns of the output:
  seconds     best wall time of one inference call (binding conversion included)
  cpu_s       best process CPU time (user + sys, every thread) of one call: on a
              loaded machine it is the steadier figure; with two BLAS threads
              it exceeds the wall time because idle workers spin
  iters       n_iter reported by the engine; st is its status (1: limit reached)
  us/iter     seconds / iters in microseconds
  M           number of relevant columns, bias included
  error       held-out error on 1000 fresh points: RMS against the noiseless
              Friedman function (Gaussian) or misclassification rate (Bernoulli)
  basis_MB    N * K * 8 bytes, the size of the engine's working basis
  base_MB     ru_maxrss after building the basis and targets, before any fit
  peak_MB     ru_maxrss after the fits
  extra/basis (peak - base) / basis_MB

Usage:
  python3 benchmarks/bench_fit.py                      # every size, both likelihoods
  python3 benchmarks/bench_fit.py --sizes 100,500 --likelihood gaussian
  OPENBLAS_NUM_THREADS=1 python3 benchmarks/bench_fit.py
  python3 benchmarks/bench_fit.py --dump /tmp/fit4000 --sizes 4000 --likelihood gaussian
      # also writes the problem for benchmarks/profile_fit.cpp
  python3 benchmarks/bench_fit.py --perf-lines perf.txt
      # engine source lines of a `perf script -F tid,ip,sym,srcline --inline`
      # dump (see benchmarks/README.md)
"""

import argparse
import json
import os
import subprocess
import sys

SIZES = (100, 500, 1000, 2000, 4000)
LIKELIHOODS = ("gaussian", "bernoulli")
N_TEST = 1000
SEED = 0


def _problem(likelihood, n):
    """Training basis (Fortran order), targets and a predictor of the held-out error."""
    import numpy as np
    from sklearn.datasets import make_classification, make_friedman1
    from sklearn.metrics.pairwise import rbf_kernel

    if likelihood == "gaussian":
        X, y = make_friedman1(n_samples=n + N_TEST, n_features=10, noise=1.0,
                              random_state=SEED)
    else:
        X, y = make_classification(n_samples=n + N_TEST, n_features=20,
                                   random_state=SEED)
        y = y.astype(np.float64)
    X_train, y_train = X[:n], np.ascontiguousarray(y[:n])
    X_test, y_test = X[n:], y[n:]
    gamma = 1.0 / (X_train.shape[1] * X_train.var())

    # Filled block by block straight into column-major storage: the binding
    # then copies it in one block, and no N x N temporary inflates the
    # memory baseline.
    basis = np.empty((n, n), dtype=np.float64, order="F")
    for start in range(0, n, 256):
        stop = min(start + 256, n)
        basis[:, start:stop] = rbf_kernel(X_train, X_train[start:stop], gamma=gamma)

    def held_out_error(result):
        idx = result["relevant_idx"]
        weights = result["mean"]
        kernel_idx = idx[idx < n]
        columns = rbf_kernel(X_test, X_train[kernel_idx], gamma=gamma)
        prediction = columns @ weights[idx < n] + weights[idx == n].sum()
        if likelihood == "gaussian":
            noiseless = (10 * np.sin(np.pi * X_test[:, 0] * X_test[:, 1])
                         + 20 * (X_test[:, 2] - 0.5) ** 2
                         + 10 * X_test[:, 3] + 5 * X_test[:, 4])
            return float(np.sqrt(np.mean((prediction - noiseless) ** 2)))
        return float(np.mean((prediction > 0) != (y_test > 0.5)))

    return basis, y_train, held_out_error


def _engine_threads():
    """OpenBLAS thread counts as threadpoolctl sees them (NumPy's and the engine's)."""
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return "?"
    counts = [f"{os.path.basename(p['filepath'])}={p['num_threads']}"
              for p in threadpool_info() if p.get("internal_api") == "openblas"]
    return ",".join(counts) or "?"


def run_case(likelihood, n, repeats, iterations, dump):
    """Runs one case in this process and prints its figures as one JSON line."""
    import resource
    import time

    import numpy as np
    import _lumovex_bindings as lvb

    basis, targets, held_out_error = _problem(likelihood, n)
    if dump:
        os.makedirs(dump, exist_ok=True)
        # Raw little-endian float64 with a two-number header, read by profile_fit.cpp.
        with open(os.path.join(dump, f"{likelihood}_{n}.bin"), "wb") as out:
            np.array([n, n], dtype=np.int64).tofile(out)
            basis.ravel(order="F").tofile(out)
            targets.tofile(out)
    base_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

    def cpu_seconds():
        usage = resource.getrusage(resource.RUSAGE_SELF)
        return usage.ru_utime + usage.ru_stime

    kind = lvb.Likelihood.Gaussian if likelihood == "gaussian" else lvb.Likelihood.Bernoulli

    best, best_cpu, result = float("inf"), float("inf"), None
    for _ in range(repeats):
        engine = lvb.LumoVex(likelihood=kind, iterations=iterations, use_bias=True)
        cpu_start, start = cpu_seconds(), time.perf_counter()
        result = engine.inference(basis, targets)
        best = min(best, time.perf_counter() - start)
        best_cpu = min(best_cpu, cpu_seconds() - cpu_start)
    peak_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

    print(json.dumps({
        "likelihood": likelihood, "N": n, "K": n + 1, "seconds": best, "cpu": best_cpu,
        "n_iter": int(result["n_iter"]), "status": int(result["status"]),
        "M": int(len(result["relevant_idx"])), "error": held_out_error(result),
        "basis_mb": n * (n + 1) * 8 / 2**20, "base_mb": base_kb / 1024,
        "peak_mb": peak_kb / 1024, "threads": _engine_threads(),
    }))


def perf_lines(path, count=30):
    """Shares of a profiled fit by engine source line, from `perf script` text.

    Each sample is charged to the innermost frame (inlined frames included)
    whose source line is in src/engine. OpenBLAS's level-3 kernels carry no
    unwind tables, so their samples have no caller: they are counted apart;
    in a Gaussian fit only the full statistics passes make level-3 calls of
    any size. The leaf kind tells page faults and copies from arithmetic.
    """
    import collections
    import re

    engine = re.compile(r"(inference|initialize|full_statistics|candidates|alignment|"
                        r"updates|post_action|noise|laplace_mode)\.cpp:\d+")
    samples, frames = [], []
    for raw in open(path, errors="replace"):
        if not raw.strip():
            if frames:
                samples.append(frames)
            frames = []
        elif raw.startswith("\t"):
            parts = raw.split(None, 1)
            frames.append([parts[1].strip() if len(parts) > 1 else "", ""])
        elif raw.startswith(" ") and frames:
            frames[-1][1] = raw.strip()
    if frames:
        samples.append(frames)

    def kind(frames):
        symbols = [symbol for symbol, _ in frames]
        if any("page_fault" in symbol for symbol in symbols):
            return "page fault"
        if any(word in symbols[0] for word in ("memcpy", "memmove", "memset")):
            return "copy"
        if any(word in symbol for symbol in symbols for word in ("munmap", "mmap", "brk")):
            return "map/unmap"
        return "compute"

    by_line = collections.defaultdict(collections.Counter)
    total = 0
    for frames in samples:
        symbols = [symbol for symbol, _ in frames]
        inside = any("LumoVex::Inference" in symbol for symbol in symbols)
        orphan = (not inside and any(re.match(r"d(gemm|syrk|trmm|trsm)_", symbol)
                                     or symbol.startswith(("dgemm", "dsyrk", "dtrmm"))
                                     for symbol in symbols)
                  and not any(symbol == "main" for symbol in symbols))
        if not (inside or orphan):
            continue
        total += 1
        line = next((where for _, where in frames if engine.search(where)), None)
        key = (line.replace(" (inlined)", "") if line
               else "level-3 BLAS, caller lost (full statistics)")
        by_line[key][kind(frames)] += 1
    print(f"{total} samples in the fit")
    for key in sorted(by_line, key=lambda k: -sum(by_line[k].values()))[:count]:
        kinds = by_line[key]
        detail = ", ".join(f"{name} {100 * n / total:.1f}" for name, n in kinds.most_common())
        print(f"{100 * sum(kinds.values()) / total:5.1f} %  {key:<46} ({detail})")


def _repeats_for(n, requested):
    if requested:
        return requested
    return 5 if n <= 500 else 3 if n <= 1000 else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sizes", default=",".join(map(str, SIZES)),
                        help="comma-separated N values (K = N + 1 with the bias)")
    parser.add_argument("--likelihood", choices=LIKELIHOODS + ("both",), default="both")
    parser.add_argument("--repeats", type=int, default=0,
                        help="fits per case, best kept (default: 5, 3 or 1 by size)")
    parser.add_argument("--iterations", type=int, default=1000)
    parser.add_argument("--dump", default="",
                        help="folder where each case's basis and targets are written")
    parser.add_argument("--perf-lines", metavar="PERF_SCRIPT_TEXT",
                        help="only attribute a perf script dump to engine source lines")
    parser.add_argument("--case", nargs=2, metavar=("LIKELIHOOD", "N"), help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.perf_lines:
        perf_lines(args.perf_lines)
        return
    if args.case:
        n = int(args.case[1])
        run_case(args.case[0], n, _repeats_for(n, args.repeats), args.iterations, args.dump)
        return

    # The parent stays light (no NumPy) and each case is a fresh interpreter:
    # a child's ru_maxrss then holds nothing of earlier cases.
    likelihoods = LIKELIHOODS if args.likelihood == "both" else (args.likelihood,)
    sizes = [int(s) for s in args.sizes.split(",") if s]
    threads = os.environ.get("OPENBLAS_NUM_THREADS", "default")
    print(f"# bench_fit: RBF basis, use_bias=True, iterations={args.iterations}, "
          f"seed={SEED}, OPENBLAS_NUM_THREADS={threads}, "
          f"load average {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores")
    header = (f"{'likelihood':<10} {'N':>5} {'K':>5} {'seconds':>9} {'cpu_s':>9} "
              f"{'iters':>5} {'st':>2} "
              f"{'us/iter':>9} {'M':>4} {'error':>7} {'basis_MB':>8} {'base_MB':>8} "
              f"{'peak_MB':>8} {'extra/basis':>11}")
    print(header, flush=True)
    threads_seen = "?"
    for likelihood in likelihoods:
        for n in sizes:
            command = [sys.executable, os.path.abspath(__file__), "--case", likelihood, str(n),
                       "--repeats", str(args.repeats), "--iterations", str(args.iterations)]
            if args.dump:
                command += ["--dump", args.dump]
            done = subprocess.run(command, capture_output=True, text=True)
            if done.returncode != 0:
                print(f"{likelihood:<10} {n:>5} failed: {done.stderr.strip().splitlines()[-1:]}",
                      flush=True)
                continue
            r = json.loads(done.stdout.strip().splitlines()[-1])
            extra = (r["peak_mb"] - r["base_mb"]) / r["basis_mb"]
            threads_seen = r["threads"]
            print(f"{likelihood:<10} {r['N']:>5} {r['K']:>5} {r['seconds']:>9.4f} {r['cpu']:>9.3f} "
                  f"{r['n_iter']:>5} {r['status']:>2} "
                  f"{1e6 * r['seconds'] / max(r['n_iter'], 1):>9.1f} {r['M']:>4} "
                  f"{r['error']:>7.4f} {r['basis_mb']:>8.1f} {r['base_mb']:>8.1f} "
                  f"{r['peak_mb']:>8.1f} {extra:>11.2f}", flush=True)
    print(f"# OpenBLAS libraries and threads in the last case: {threads_seen}; "
          f"load average now {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
