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
  floor_s     the work this run cannot avoid, timed in the same process on the
              same basis as BLAS calls of the engine's OpenBLAS: Gaussian, one
              scaled copy of the basis, (additions + 1) basis^T v products and
              one K x M by M x M product per full recomputation the noise
              schedule made; Bernoulli, one basis^T (N x M) product per full
              recomputation (each action and the initial one) at the run's mean
              M, plus phi x and phi^T r (N x M) per objective evaluation of the
              mode searches. The counts come from the run's per-iteration
              callback; the evaluations from the split build of
              profile_fit.cpp (--harness), without which Bernoulli shows "-"
  x_floor     seconds / floor_s; with OPENBLAS_NUM_THREADS=1 both the floor and
              the fit are CPU times (cpu_s / floor_s), which other load on the
              machine does not inflate

Usage:
  python3 benchmarks/bench_fit.py                      # every size, both likelihoods
  python3 benchmarks/bench_fit.py --sizes 100,500 --likelihood gaussian
  OPENBLAS_NUM_THREADS=1 python3 benchmarks/bench_fit.py
  python3 benchmarks/bench_fit.py --dump /tmp/fit4000 --sizes 4000 --likelihood gaussian
      # also writes the problem for benchmarks/profile_fit.cpp
  python3 benchmarks/bench_fit.py --likelihood bernoulli --harness build/bench/profile_fit_split
      # the Bernoulli floor needs that build (benchmarks/README.md says how)
  OPENBLAS_NUM_THREADS=1 python3 benchmarks/bench_fit.py --sizes 100,200,500,1000,2000,4000,8000 \
      --iterations 300 --repeats 1 --json scaling.json
      # the figures of benchmarks/plot_scaling.py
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
DEFAULT_HARNESS = os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
    "build",
    "bench",
    "profile_fit_split",
)
LIKELIHOODS = ("gaussian", "bernoulli")
N_TEST = 1000
SEED = 0


def _problem(likelihood, n):
    """Training basis (Fortran order), targets and a predictor of the held-out error."""
    import numpy as np
    from sklearn.datasets import make_classification, make_friedman1
    from sklearn.metrics.pairwise import rbf_kernel

    if likelihood == "gaussian":
        X, y = make_friedman1(n_samples=n + N_TEST, n_features=10, noise=1.0, random_state=SEED)
    else:
        X, y = make_classification(n_samples=n + N_TEST, n_features=20, random_state=SEED)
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
            noiseless = (
                10 * np.sin(np.pi * X_test[:, 0] * X_test[:, 1])
                + 20 * (X_test[:, 2] - 0.5) ** 2
                + 10 * X_test[:, 3]
                + 5 * X_test[:, 4]
            )
            return float(np.sqrt(np.mean((prediction - noiseless) ** 2)))
        return float(np.mean((prediction > 0) != (y_test > 0.5)))

    return basis, y_train, held_out_error


def _engine_threads():
    """OpenBLAS thread counts as threadpoolctl sees them (NumPy's and the engine's)."""
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return "?"
    counts = [
        f"{os.path.basename(p['filepath'])}={p['num_threads']}"
        for p in threadpool_info()
        if p.get("internal_api") == "openblas"
    ]
    return ",".join(counts) or "?"


class _Blas:
    """dgemm_/dgemv_ of the OpenBLAS the engine is linked to, through ctypes.

    The floor is timed with the engine's own BLAS, not NumPy's bundled copy,
    which may be another build; NumPy's matmul stands in only when no other
    OpenBLAS is mapped into the process. Each method returns a call with its
    arguments bound, so that a timing loop pays only the foreign call.
    """

    def __init__(self):
        import ctypes

        self.ctypes, self.lib, self.source = ctypes, None, "numpy"
        try:
            with open("/proc/self/maps") as maps:
                paths = {line.split()[-1] for line in maps if "libopenblas" in line}
        except OSError:
            paths = set()
        engine_libs = sorted(p for p in paths if "scipy_openblas" not in p)
        if engine_libs:
            self.lib = ctypes.CDLL(engine_libs[0])
            self.source = os.path.basename(engine_libs[0])

    def _pointers(self, *arrays):
        return [a.ctypes.data_as(self.ctypes.c_void_p) for a in arrays]

    def gemm_tn(self, a, b, out):
        """out = a^T b for Fortran-ordered float64 a (n x k), b (n x m), out (k x m)."""
        if self.lib is None:
            import numpy as np

            return lambda: np.matmul(a.T, b, out=out)
        c = self.ctypes
        n, k = a.shape
        m = b.shape[1]
        pa, pb, pout = self._pointers(a, b, out)
        args = (
            c.c_char_p(b"T"),
            c.c_char_p(b"N"),
            c.byref(c.c_int(k)),
            c.byref(c.c_int(m)),
            c.byref(c.c_int(n)),
            c.byref(c.c_double(1.0)),
            pa,
            c.byref(c.c_int(n)),
            pb,
            c.byref(c.c_int(n)),
            c.byref(c.c_double(0.0)),
            pout,
            c.byref(c.c_int(k)),
            c.c_size_t(1),
            c.c_size_t(1),
        )
        return lambda: self.lib.dgemm_(*args)

    def gemv(self, trans, a, x, out):
        """out = a x (trans "N") or a^T x (trans "T"), a Fortran-ordered."""
        if self.lib is None:
            import numpy as np

            return lambda: np.matmul(a.T if trans == "T" else a, x, out=out)
        c = self.ctypes
        rows, cols = a.shape
        pa, px, pout = self._pointers(a, x, out)
        args = (
            c.c_char_p(trans.encode()),
            c.byref(c.c_int(rows)),
            c.byref(c.c_int(cols)),
            c.byref(c.c_double(1.0)),
            pa,
            c.byref(c.c_int(rows)),
            px,
            c.byref(c.c_int(1)),
            c.byref(c.c_double(0.0)),
            pout,
            c.byref(c.c_int(1)),
            c.c_size_t(1),
        )
        return lambda: self.lib.dgemv_(*args)


def _single_threaded():
    """With one BLAS thread every product runs on the calling thread, so CPU
    time measures the work whatever else shares the cores."""
    return os.environ.get("OPENBLAS_NUM_THREADS") == "1"


def _best_time(*calls, min_seconds=0.2, max_rounds=1000):
    """Best time of one round of the calls, after one warm-up round: the
    thread's CPU time with one BLAS thread, else wall time.

    Rounds shorter than 20 ms are made of repeats whose time is averaged, so
    the clock's resolution does not matter.
    """
    import time

    clock = time.thread_time if _single_threaded() else time.perf_counter

    def one_round():
        for call in calls:
            call()

    one_round()
    start = clock()
    one_round()
    repeat = max(1, int(0.02 / max(clock() - start, 1e-9)))
    best, spent, rounds = float("inf"), 0.0, 0
    while rounds < max_rounds and (rounds < 3 or spent < min_seconds):
        start = clock()
        for _ in range(repeat):
            one_round()
        elapsed = clock() - start
        best, spent, rounds = min(best, elapsed / repeat), spent + elapsed, rounds + 1
    return best


def _call_overhead(blas, count):
    """Time of `count` calls of a 1 x 1 dgemv_: what the timing loop adds."""
    import numpy as np

    one, x, out = np.ones((1, 1), order="F"), np.ones(1), np.empty(1)
    return _best_time(*[blas.gemv("N", one, x, out)] * count)


def _counts_from_reports(reports):
    """What the floor needs from the per-iteration reports of one run."""
    import math

    performed = [r for r in reports if r["action"] in (1, 2, 3)]
    # Gaussian: a re-estimate of beta by more than 1e-6 in the log triggers a
    # full recomputation; the first report's beta is compared with nothing and
    # counts as one (the first re-estimate always leaves the initial guess).
    recomputations = 0
    previous = None
    for r in reports:
        beta = r["beta"]
        if previous is None or (
            beta > 0 and previous > 0 and abs(math.log(beta) - math.log(previous)) > 1e-6
        ):
            recomputations += 1
        previous = beta
    # Bernoulli: the initial recomputation (one function) and one per action.
    sizes = [1] + [r["n_relevant"] for r in performed]
    return {
        "actions": len(performed),
        "additions": sum(1 for r in performed if r["action"] == 2),
        "recomputations": recomputations,
        "mean_m": sum(sizes) / len(sizes),
        "final_m": reports[-1]["n_relevant"] if reports else 1,
    }


def _evaluations_from_harness(harness, likelihood, basis, targets, iterations, n_iter):
    """Objective evaluations of the Bernoulli mode searches, counted by the
    split build of profile_fit.cpp on the same problem (see README.md)."""
    import re
    import tempfile

    import numpy as np

    if not harness or not os.path.exists(harness):
        return None
    with tempfile.NamedTemporaryFile(suffix=".bin") as problem:
        np.array(basis.shape, dtype=np.int64).tofile(problem)
        basis.ravel(order="F").tofile(problem)
        targets.tofile(problem)
        problem.flush()
        done = subprocess.run(
            [harness, problem.name, likelihood, "1", "-", str(iterations)],
            capture_output=True,
            text=True,
        )
    found = re.search(r"objective_evaluations=(\d+)", done.stdout)
    same_run = re.search(rf"n_iter={n_iter} ", done.stdout)
    # The count belongs to this fit only if the harness took the same path.
    return int(found.group(1)) if found and same_run else None


def _floor(likelihood, basis, counts, evaluations):
    """Seconds of the work no implementation of this run can avoid, each part
    timed as BLAS calls on this basis (see README.md for the definition)."""
    import numpy as np

    blas = _Blas()
    n, k = basis.shape
    if likelihood == "bernoulli":
        if evaluations is None:
            return None, blas.source, {}
        m = max(1, round(counts["mean_m"]))
        phi = np.asfortranarray(basis[:, :m])
        products = np.empty((k, m), order="F")
        recomputation = _best_time(blas.gemm_tn(basis, phi, products))
        x, a, g = np.ones(m), np.empty(n), np.empty(m)
        evaluation = _best_time(
            blas.gemv("N", phi, x, a), blas.gemv("T", phi, a, g)
        ) - _call_overhead(blas, 2)
        return (
            ((counts["actions"] + 1) * recomputation + evaluations * max(evaluation, 0.0)),
            blas.source,
            {"recomputation": recomputation, "evaluation": max(evaluation, 0.0)},
        )
    scales = np.linspace(0.5, 2.0, k)
    copy_and_scale = _best_time(lambda: np.multiply(basis, scales, order="F"), max_rounds=20)
    v, out = np.ones(n), np.empty(k)
    product = _best_time(blas.gemv("T", basis, v, out))
    # A K x M by M x M product: the size of basis^T B phi times U^-1.
    m = max(1, counts["final_m"])
    factors_t = np.asfortranarray(basis[:m, :])
    dense = np.empty((k, m), order="F")
    recomputation = _best_time(blas.gemm_tn(factors_t, np.eye(m, order="F"), dense))
    return (
        (
            copy_and_scale
            + (counts["additions"] + 1) * product
            + counts["recomputations"] * recomputation
        ),
        blas.source,
        {"copy_and_scale": copy_and_scale, "product": product, "recomputation": recomputation},
    )


def run_case(likelihood, n, repeats, iterations, dump, harness):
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

    # The counts of the floor come from the run's per-iteration reports. A
    # single timed fit reports while it is timed (a few microseconds per
    # iteration); with several, the timed fits run without the callback and
    # one more fit reports.
    reports = []

    def report(values):
        reports.append({key: values[key] for key in ("action", "n_relevant", "beta")})

    def fit(callback):
        engine = lvb.LumoVex(likelihood=kind, iterations=iterations, use_bias=True)
        return engine.inference(basis=basis, targets=targets, callback=callback)

    best, best_cpu, result = float("inf"), float("inf"), None
    for _ in range(repeats):
        cpu_start, start = cpu_seconds(), time.perf_counter()
        result = fit(report if repeats == 1 else None)
        best = min(best, time.perf_counter() - start)
        best_cpu = min(best_cpu, cpu_seconds() - cpu_start)
    if repeats > 1:
        fit(report)
    peak_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

    counts = _counts_from_reports(reports)
    evaluations = (
        _evaluations_from_harness(
            harness, likelihood, basis, targets, iterations, int(result["n_iter"])
        )
        if likelihood == "bernoulli"
        else None
    )
    floor, floor_blas, floor_parts = _floor(likelihood, basis, counts, evaluations)

    print(
        json.dumps(
            {
                "likelihood": likelihood,
                "N": n,
                "K": n + 1,
                "seconds": best,
                "cpu": best_cpu,
                "n_iter": int(result["n_iter"]),
                "status": int(result["status"]),
                "M": int(len(result["relevant_idx"])),
                "error": held_out_error(result),
                "basis_mb": n * (n + 1) * 8 / 2**20,
                "base_mb": base_kb / 1024,
                "peak_mb": peak_kb / 1024,
                "threads": _engine_threads(),
                "floor": floor,
                "floor_blas": floor_blas,
                "floor_parts": floor_parts,
                "evaluations": evaluations,
                **counts,
            }
        )
    )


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

    engine = re.compile(
        r"(inference|initialize|full_statistics|candidates|alignment|"
        r"updates|post_action|noise|laplace_mode)\.cpp:\d+"
    )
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
        orphan = (
            not inside
            and any(
                re.match(r"d(gemm|syrk|trmm|trsm)_", symbol)
                or symbol.startswith(("dgemm", "dsyrk", "dtrmm"))
                for symbol in symbols
            )
            and not any(symbol == "main" for symbol in symbols)
        )
        if not (inside or orphan):
            continue
        total += 1
        line = next((where for _, where in frames if engine.search(where)), None)
        key = (
            line.replace(" (inlined)", "")
            if line
            else "level-3 BLAS, caller lost (full statistics)"
        )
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
    parser.add_argument(
        "--sizes",
        default=",".join(map(str, SIZES)),
        help="comma-separated N values (K = N + 1 with the bias)",
    )
    parser.add_argument("--likelihood", choices=LIKELIHOODS + ("both",), default="both")
    parser.add_argument(
        "--repeats",
        type=int,
        default=0,
        help="fits per case, best kept (default: 5, 3 or 1 by size)",
    )
    parser.add_argument("--iterations", type=int, default=1000)
    parser.add_argument(
        "--dump", default="", help="folder where each case's basis and targets are written"
    )
    parser.add_argument(
        "--harness",
        default=DEFAULT_HARNESS,
        help="split build of profile_fit.cpp that counts the Bernoulli "
        "objective evaluations for the floor (default: %(default)s)",
    )
    parser.add_argument(
        "--perf-lines",
        metavar="PERF_SCRIPT_TEXT",
        help="only attribute a perf script dump to engine source lines",
    )
    parser.add_argument(
        "--json",
        metavar="FILE",
        help="also write every case's figures to FILE (a JSON list), "
        "which benchmarks/plot_scaling.py draws",
    )
    parser.add_argument("--case", nargs=2, metavar=("LIKELIHOOD", "N"), help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.perf_lines:
        perf_lines(args.perf_lines)
        return
    if args.case:
        n = int(args.case[1])
        run_case(
            args.case[0], n, _repeats_for(n, args.repeats), args.iterations, args.dump, args.harness
        )
        return

    # The parent stays light (no NumPy) and each case is a fresh interpreter:
    # a child's ru_maxrss then holds nothing of earlier cases.
    likelihoods = LIKELIHOODS if args.likelihood == "both" else (args.likelihood,)
    sizes = [int(s) for s in args.sizes.split(",") if s]
    threads = os.environ.get("OPENBLAS_NUM_THREADS", "default")
    print(
        f"# bench_fit: RBF basis, use_bias=True, iterations={args.iterations}, "
        f"seed={SEED}, OPENBLAS_NUM_THREADS={threads}, "
        f"load average {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores"
    )
    header = (
        f"{'likelihood':<10} {'N':>5} {'K':>5} {'seconds':>9} {'cpu_s':>9} "
        f"{'iters':>5} {'st':>2} "
        f"{'us/iter':>9} {'M':>4} {'error':>7} {'basis_MB':>8} {'base_MB':>8} "
        f"{'peak_MB':>8} {'extra/basis':>11} {'floor_s':>9} {'x_floor':>7}"
    )
    print(header, flush=True)
    threads_seen = "?"
    counts = []
    records = []
    for likelihood in likelihoods:
        for n in sizes:
            command = [
                sys.executable,
                os.path.abspath(__file__),
                "--case",
                likelihood,
                str(n),
                "--repeats",
                str(args.repeats),
                "--iterations",
                str(args.iterations),
                "--harness",
                args.harness,
            ]
            if args.dump:
                command += ["--dump", args.dump]
            done = subprocess.run(command, capture_output=True, text=True)
            if done.returncode != 0:
                print(
                    f"{likelihood:<10} {n:>5} failed: {done.stderr.strip().splitlines()[-1:]}",
                    flush=True,
                )
                continue
            r = json.loads(done.stdout.strip().splitlines()[-1])
            records.append(r)
            extra = (r["peak_mb"] - r["base_mb"]) / r["basis_mb"]
            floor, ratio = "-", "-"
            if r["floor"]:
                spent = r["cpu"] if _single_threaded() else r["seconds"]
                floor, ratio = f"{r['floor']:.4f}", f"{spent / r['floor']:.2f}"
            if likelihood == "gaussian":
                what = (
                    f"additions {r['additions']}, beta recomputations "
                    f"{r['recomputations']}, M {r['final_m']}"
                )
            else:
                evaluations = r["evaluations"]
                what = (
                    f"actions {r['actions']}, mean M {r['mean_m']:.1f}, objective "
                    f"evaluations {evaluations if evaluations is not None else '-'}"
                )
                if evaluations:
                    what += f" ({evaluations / (r['actions'] + 1):.1f} per mode search)"
            counts.append(f"{likelihood} {n}: {what}; BLAS {r['floor_blas']}")
            threads_seen = r["threads"]
            print(
                f"{likelihood:<10} {r['N']:>5} {r['K']:>5} {r['seconds']:>9.4f} {r['cpu']:>9.3f} "
                f"{r['n_iter']:>5} {r['status']:>2} "
                f"{1e6 * r['seconds'] / max(r['n_iter'], 1):>9.1f} {r['M']:>4} "
                f"{r['error']:>7.4f} {r['basis_mb']:>8.1f} {r['base_mb']:>8.1f} "
                f"{r['peak_mb']:>8.1f} {extra:>11.2f} {floor:>9} {ratio:>7}",
                flush=True,
            )
    for line in counts:
        print(f"# floor counts, {line}")
    if args.json:
        with open(args.json, "w") as out:
            json.dump(records, out, indent=1)
    print(
        f"# OpenBLAS libraries and threads in the last case: {threads_seen}; "
        f"load average now {os.getloadavg()[0]:.2f}"
    )


if __name__ == "__main__":
    main()
