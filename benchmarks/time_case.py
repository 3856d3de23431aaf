"""One case of bench_fit.py timed with whichever engine the interpreter imports.

Two builds of the engine cannot share a process (both are the extension module
``_lumovex_bindings``), so an A/B between them from Python installs one into a
virtual environment and alternates the two interpreters on the same case:

  python3 -m venv --system-site-packages /tmp/venv-old
  (cd /tmp/old-checkout && /tmp/venv-old/bin/pip install --no-build-isolation --no-deps .)
  for i in 1 2 3; do
    /tmp/venv-old/bin/python benchmarks/time_case.py bernoulli 500
    python3 benchmarks/time_case.py bernoulli 500
  done

The data and basis are bench_fit.py's for that likelihood and N (so the floor
that bench_fit.py prints for the case applies), and only
``LumoVex(likelihood=..., use_bias=True).inference(basis, targets)`` is timed,
as an old build's binding also offers it. Prints the best wall and process CPU
seconds of the repeats, n_iter and M.
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_fit import _problem  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("likelihood", choices=("gaussian", "bernoulli"))
    parser.add_argument("n", type=int, help="N (K = N + 1 with the bias)")
    parser.add_argument("--repeats", type=int, default=1)
    args = parser.parse_args()

    import _lumovex_bindings

    basis, targets, _ = _problem(args.likelihood, args.n)
    likelihood = getattr(_lumovex_bindings.Likelihood, args.likelihood.capitalize())
    best_wall = best_cpu = float("inf")
    for _ in range(args.repeats):
        engine = _lumovex_bindings.LumoVex(likelihood=likelihood, use_bias=True)
        wall, cpu = time.perf_counter(), time.process_time()
        result = engine.inference(basis, targets)
        best_wall = min(best_wall, time.perf_counter() - wall)
        best_cpu = min(best_cpu, time.process_time() - cpu)
    print(
        f"{args.likelihood} N={args.n} wall={best_wall:.4f} cpu={best_cpu:.4f} "
        f"n_iter={result['n_iter']} M={len(result['relevant_idx'])} "
        f"engine={os.path.dirname(_lumovex_bindings.__file__)}"
    )


if __name__ == "__main__":
    main()
