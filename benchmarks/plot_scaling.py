"""Draws benchmarks/scaling.png from the JSON that bench_fit.py --json writes,
and fits the cost model of benchmarks/README.md to the same runs.

One panel per likelihood: the engine's CPU time for the fit, the floor of the
same run (the products it cannot avoid, timed in the same process) and the
cost model's prediction, against N on log-log axes.

The cost model counts the work of a run in element operations, from the
run's own counts (I iterations, A additions, R full recomputations, mean
model size M, E objective evaluations), and fits one constant per term by
least squares on the relative error:
  Gaussian:  t = a (A + 1) N K  +  b I K M  +  c R K M^2
  Bernoulli: t = a (A' + 1) N K M  +  b E N M  +  c E N
(A' counts every action, each of which recomputes the Bernoulli statistics.)

Usage:
  OPENBLAS_NUM_THREADS=1 python3 benchmarks/bench_fit.py --sizes 100,200,500,1000,2000,4000,8000 \\
      --iterations 300 --repeats 1 --json scaling.json
  python3 benchmarks/plot_scaling.py scaling.json benchmarks/scaling.png
"""

import json
import sys

import matplotlib
import numpy as np

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (the backend is chosen first)

TERMS = {
    "gaussian": (
        ("(A+1) N K", lambda r: (r["additions"] + 1) * r["N"] * r["K"]),
        ("I K M", lambda r: r["n_iter"] * r["K"] * r["mean_m"]),
        ("R K M^2", lambda r: r["recomputations"] * r["K"] * r["mean_m"] ** 2),
    ),
    "bernoulli": (
        ("(A'+1) N K M", lambda r: (r["actions"] + 1) * r["N"] * r["K"] * r["mean_m"]),
        ("E N M", lambda r: (r["evaluations"] or 0) * r["N"] * r["mean_m"]),
        ("E N", lambda r: (r["evaluations"] or 0) * r["N"]),
    ),
}


def fit_cost_model(likelihood, runs):
    """Nanoseconds per element operation of each term, fitted to the runs'
    CPU times (relative least squares, so that small N counts as much as
    large), and the model's prediction for each run."""
    usable = [r for r in runs if likelihood == "gaussian" or r["evaluations"]]
    counts = np.array([[term(r) for _, term in TERMS[likelihood]] for r in usable], float)
    seconds = np.array([r["cpu"] for r in usable])
    constants, *_ = np.linalg.lstsq(counts / seconds[:, None], np.ones(len(usable)), rcond=None)
    return usable, constants, counts @ constants


def main(source, target):
    records = json.load(open(source))
    likelihoods = [
        name for name in ("gaussian", "bernoulli") if any(r["likelihood"] == name for r in records)
    ]
    figure, axes = plt.subplots(
        1, len(likelihoods), figsize=(5.5 * len(likelihoods), 4.2), squeeze=False
    )
    for ax, likelihood in zip(axes[0], likelihoods):
        runs = sorted((r for r in records if r["likelihood"] == likelihood), key=lambda r: r["N"])
        sizes = [r["N"] for r in runs]
        ax.loglog(sizes, [r["cpu"] for r in runs], "o-", label="engine (CPU s)")
        floored = [(r["N"], r["floor"]) for r in runs if r["floor"]]
        if floored:
            ax.loglog(*zip(*floored), "s--", label="floor (same run's products)")
        usable, constants, predicted = fit_cost_model(likelihood, runs)
        ax.loglog([r["N"] for r in usable], predicted, ":", color="gray", label="cost model")
        print(
            f"{likelihood}: "
            + ", ".join(
                f"{1e9 * value:.3g} ns per {name}"
                for (name, _), value in zip(TERMS[likelihood], constants)
            )
        )
        for r, model in zip(usable, predicted):
            print(
                f"  N={r['N']:>5} M={r['mean_m']:6.1f} cpu={r['cpu']:8.3f} s "
                f"model={model:8.3f} s floor={r['floor'] or float('nan'):8.3f} s"
            )
        for r in runs:
            ax.annotate(
                f"M={r['M']}",
                (r["N"], r["cpu"]),
                textcoords="offset points",
                xytext=(4, -12),
                fontsize=7,
            )
        iterations = sorted({r["n_iter"] for r in runs})
        ax.set_title(
            f"{likelihood}: RBF basis, K = N + 1, "
            f"{'-'.join(map(str, iterations[:: max(1, len(iterations) - 1)]))} iterations",
            fontsize=9,
        )
        ax.set_xlabel("N")
        ax.set_ylabel("seconds per fit")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    figure.tight_layout()
    figure.savefig(target, dpi=110)


if __name__ == "__main__":
    main(*sys.argv[1:3])
