"""Hashes of the engine's results, bit for bit, on a table of problems.

For changes that must not move a single bit (a refactoring of the engine):
run it with the build before and the build after and compare the lines.

  python3 benchmarks/result_hashes.py > /tmp/before.txt
  (rebuild)
  python3 benchmarks/result_hashes.py > /tmp/after.txt
  diff /tmp/before.txt /tmp/after.txt

Each line is a problem, the hash of relevant_idx, mean, covariance, alpha,
beta, the trace, n_iter and status (and of the verbose transcript), and
n_iter and M to see what the problem exercised. Runs on one BLAS thread, so
that the products' splitting among threads does not move last bits.
"""

import hashlib
import os
import sys
import tempfile

import numpy as np

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import _lumovex_bindings as lb  # noqa: E402


def gaussian_basis(points, centres, width):
    squared = ((points[:, None, :] - centres[None, :, :]) ** 2).sum(axis=2)
    return np.exp(-squared / (2.0 * width**2))


def sinc_problem(n, seed):
    rng = np.random.default_rng(seed)
    x = np.sort(rng.uniform(-10, 10, n))
    targets = np.sinc(x / np.pi) + 0.1 * rng.standard_normal(n)
    return gaussian_basis(x[:, None], x[:, None], 1.6), targets


def smooth_problem(width, n, seed):
    # test_drift.py's: nearly collinear columns, where the drift check acts.
    x = np.linspace(-5, 5, n)
    rng = np.random.default_rng(seed)
    targets = np.sin(x) + np.cos(3 * x) + 0.1 * rng.standard_normal(n)
    return gaussian_basis(x[:, None], x[:, None], width), targets


def two_classes(n, seed):
    rng = np.random.default_rng(seed)
    labels = (np.arange(n) % 2).astype(float)
    points = rng.standard_normal((n, 2))
    points[:, 0] += np.where(labels > 0, 1.0, -1.0)
    return gaussian_basis(points, points, 1.0), labels


def statistics(basis, targets):
    return dict(
        gram=basis.T @ basis,
        basis_targets=basis.T @ targets,
        targets_sum_squares=float(targets @ targets),
        targets_sum=float(targets.sum()),
        n_samples=len(targets),
        basis_sums=basis.sum(axis=0),
    )


def digest(out, transcript):
    h = hashlib.sha256()
    h.update(np.ascontiguousarray(out["relevant_idx"], dtype=np.int64).tobytes())
    for key in ("mean", "covariance", "alpha", "log_marginal_likelihood_trace"):
        h.update(np.ascontiguousarray(out[key], dtype=np.float64).tobytes())
    h.update(np.float64(out["beta"]).tobytes())
    h.update(f"{out['n_iter']} {out['status']}".encode())
    h.update(transcript)
    return h.hexdigest()[:16]


def captured(run):
    """run()'s result and what it printed on the C library's stdout."""
    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile() as sink:
        os.dup2(sink.fileno(), 1)
        try:
            out = run()
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        sink.seek(0)
        return out, sink.read()


def cases():
    sinc_basis, sinc_targets = sinc_problem(200, 1)
    class_basis, labels = two_classes(120, 5)
    smooth_basis, smooth_targets = smooth_problem(10.0, 200, 8)
    mid_basis, mid_targets = smooth_problem(1.0, 200, 8)
    sums = statistics(sinc_basis, sinc_targets)
    g, b = lb.Gaussian, lb.Bernoulli

    def run(settings, method="inference", *args, **kwargs):
        def go():
            engine = lb.LumoVex(**settings)
            return getattr(engine, method)(*args, **kwargs)

        return go

    yield (
        "gaussian learned",
        run(dict(use_bias=True, verbose=True), "inference", sinc_basis, sinc_targets),
    )
    yield (
        "gaussian fixed",
        run(
            dict(use_bias=True, fixed_noise=True, noise_std=0.1, verbose=True),
            "inference",
            sinc_basis,
            sinc_targets,
        ),
    )
    yield (
        "gaussian no bias, addition first",
        run(
            dict(prioritize_addition=True, prioritize_deletion=False),
            "inference",
            sinc_basis,
            sinc_targets,
        ),
    )
    yield (
        "gaussian limit",
        run(
            dict(use_bias=True, iterations=17, verbose=True),
            "inference",
            sinc_basis,
            sinc_targets,
        ),
    )
    yield (
        "gaussian tolerance",
        run(
            dict(use_bias=True, tolerance=1e-3, tolerance_window=5, verbose=True),
            "inference",
            sinc_basis,
            sinc_targets,
        ),
    )
    yield (
        "gaussian stop asked",
        run(
            dict(use_bias=True, verbose=True),
            "inference",
            sinc_basis,
            sinc_targets,
            callback=lambda report: report["iteration"] >= 12,
        ),
    )
    for width, basis, targets in (
        (10.0, smooth_basis, smooth_targets),
        (1.0, mid_basis, mid_targets),
    ):
        for bias in (False, True):
            yield (
                f"drifting width {width} learned bias={bias}",
                run(dict(use_bias=bias, verbose=True), "inference", basis, targets),
            )
            yield (
                f"drifting width {width} fixed bias={bias}",
                run(
                    dict(use_bias=bias, fixed_noise=True, noise_std=0.1, verbose=True),
                    "inference",
                    basis,
                    targets,
                ),
            )
    yield (
        "bernoulli",
        run(dict(likelihood=b, use_bias=True, verbose=True), "inference", class_basis, labels),
    )
    yield (
        "bernoulli no bias",
        run(dict(likelihood=b, prioritize_addition=True), "inference", class_basis, labels),
    )
    yield (
        "statistics learned",
        run(dict(use_bias=True, verbose=True), "inference_from_statistics", **sums),
    )
    yield (
        "statistics fixed",
        run(
            dict(use_bias=True, fixed_noise=True, noise_std=0.1),
            "inference_from_statistics",
            **sums,
        ),
    )
    first = lb.LumoVex(use_bias=True, likelihood=g).inference_from_statistics(**sums)
    keep = first["relevant_idx"] < sinc_basis.shape[1]
    yield (
        "statistics warm start",
        run(
            dict(use_bias=True, verbose=True),
            "inference_from_statistics",
            **sums,
            start_idx=first["relevant_idx"][keep][::2],
            start_alpha=first["alpha"][keep][::2] * 3.0,
        ),
    )
    yield (
        "reweighted",
        run(
            dict(likelihood=b, use_bias=True, verbose=True),
            "inference_reweighted",
            class_basis,
            labels,
        ),
    )
    rng = np.random.default_rng(3)
    yield (
        "reweighted weights",
        run(
            dict(likelihood=b, use_bias=True),
            "inference_reweighted",
            class_basis,
            labels,
            weights=rng.integers(0, 4, len(labels)).astype(float),
        ),
    )
    yield (
        "reweighted warm start",
        run(
            dict(likelihood=b, use_bias=False, iterations=50),
            "inference_reweighted",
            class_basis,
            labels,
            start_idx=np.array([3, 10, 40]),
            start_alpha=np.array([1.0, 2.0, 0.5]),
        ),
    )


def main():
    for name, run in cases():
        out, transcript = captured(run)
        print(
            f"{name:45s} {digest(out, transcript)} n_iter={out['n_iter']} "
            f"M={len(out['relevant_idx'])} status={out['status']}"
        )


if __name__ == "__main__":
    main()
