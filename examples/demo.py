"""LumoVex next to scikit-learn's support vector machines, with figures.

Fits (a) a noisy sinc with LumoVexRegressor and SVR and (b) two moons with
LumoVexClassifier and SVC, each pair with the same RBF kernel and otherwise
default settings. Prints fit time, test error and the number of training
points each model keeps, and writes sinc.png and moons.png. (c) fits a function
of two of eight inputs with the default regressor, which learns one width per
input, against SVR, and draws the learned widths in relevance.png. Then (d) fits
200,000 points of make_friedman1 from 1000 random centres, against scikit-learn's
Nystroem approximation with 1000 components and a ridge regression, and (e)
classifies 100,000 points of make_classification from 500 random centres,
against Nystroem with 500 components and a logistic regression, and SVC on a
20,000-point subset:

    python examples/demo.py --out figures/            # --large-n 0 skips (d) and (e)

(a), (b) and (c) take seconds; (d) and (e) a few minutes.
"""

import argparse
import multiprocessing
import time
from pathlib import Path

import matplotlib
import numpy as np
from sklearn.datasets import make_classification, make_friedman1, make_moons
from sklearn.kernel_approximation import Nystroem
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.metrics import accuracy_score, log_loss, r2_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC, SVR

from lumovex import LumoVexClassifier, LumoVexRegressor

matplotlib.use("Agg")  # files only; no display needed

import matplotlib.pyplot as plt  # noqa: E402


def fit_and_report(models, X, y, X_test, error):
    """Fit each model, print one row per model, return the fitted models."""
    print(f"  {'model':<18} {'fit [s]':>8} {'test error':>11} {'kept points':>12}")
    for name, model in models.items():
        start = time.perf_counter()
        model.fit(X, y)
        seconds = time.perf_counter() - start
        print(
            f"  {name:<18} {seconds:8.3f} {error(model.predict(X_test)):11.4f} "
            f"{model.support_.size:12d}"
        )
    return models


def sinc_demo(out):
    rng = np.random.default_rng(0)
    X = np.linspace(-10, 10, 100).reshape(-1, 1)
    y = np.sinc(X.ravel() / np.pi) + 0.1 * rng.standard_normal(100)
    X_test = np.linspace(-10, 10, 1000).reshape(-1, 1)
    truth = np.sinc(X_test.ravel() / np.pi)

    print(
        "(a) noisy sinc: 100 points on [-10, 10], noise std 0.1, RBF gamma=0.1;"
        " test error = RMSE against the noise-free sinc"
    )
    models = fit_and_report(
        {"LumoVexRegressor": LumoVexRegressor(gamma=0.1), "SVR": SVR(gamma=0.1)},
        X,
        y,
        X_test,
        lambda prediction: np.sqrt(np.mean((prediction - truth) ** 2)),
    )
    lumovex = models["LumoVexRegressor"]
    print(f"  LumoVex noise std estimate: {lumovex.beta_**-0.5:.3f}")

    mean, std = lumovex.predict(X_test, return_std=True)
    fig, ax = plt.subplots(figsize=(8, 4.5))
    grid = X_test.ravel()
    ax.fill_between(
        grid,
        mean - 2 * std,
        mean + 2 * std,
        color="tab:blue",
        alpha=0.2,
        label="± 2 predictive std (noise + weights)",
    )
    ax.plot(grid, truth, "k--", lw=1, label="sinc(x)")
    ax.scatter(X.ravel(), y, s=12, color="0.55", label="training data")
    ax.plot(
        grid,
        models["SVR"].predict(X_test),
        color="tab:orange",
        lw=1,
        label=f"SVR ({models['SVR'].support_.size} support vectors)",
    )
    ax.plot(grid, mean, color="tab:blue", lw=2, label="LumoVex predictive mean")
    ax.scatter(
        X[lumovex.support_].ravel(),
        y[lumovex.support_],
        s=110,
        facecolors="none",
        edgecolors="tab:red",
        linewidths=2,
        label=f"LumoVex selected points ({lumovex.support_.size})",
    )
    ax.set(title="LumoVexRegressor on a noisy sinc", xlabel="x", ylabel="y")
    ax.legend(loc="upper right", fontsize=8)
    fig.tight_layout()
    fig.savefig(out / "sinc.png", dpi=120)
    plt.close(fig)


def moons_demo(out):
    X, y = make_moons(n_samples=200, noise=0.2, random_state=0)
    X_test, y_test = make_moons(n_samples=1000, noise=0.2, random_state=1)

    print(
        "(b) two moons: 200 training points, noise 0.2, RBF of the default widths"
        " (LumoVex: median rule, SVC: gamma='scale');"
        " test error = misclassified fraction of 1000 new points"
    )
    models = fit_and_report(
        {"LumoVexClassifier": LumoVexClassifier(), "SVC": SVC()},
        X,
        y,
        X_test,
        lambda prediction: np.mean(prediction != y_test),
    )

    xx, yy = np.meshgrid(np.linspace(-1.6, 2.6, 300), np.linspace(-1.2, 1.7, 250))
    grid = np.column_stack([xx.ravel(), yy.ravel()])
    fig, axes = plt.subplots(1, 2, figsize=(12, 4.8), sharey=True)

    ax = axes[0]
    lumovex = models["LumoVexClassifier"]
    proba = lumovex.predict_proba(grid)[:, 1].reshape(xx.shape)
    filled = ax.contourf(xx, yy, proba, levels=np.linspace(0, 1, 11), cmap="RdBu_r", alpha=0.4)
    lines = ax.contour(xx, yy, proba, levels=[0.1, 0.25, 0.75, 0.9], colors="0.3", linewidths=0.8)
    ax.clabel(lines, fmt="%.2f", fontsize=7)
    ax.contour(xx, yy, proba, levels=[0.5], colors="k", linewidths=2)
    fig.colorbar(filled, ax=ax, label="P(class 1)")
    _draw_points(
        ax,
        X,
        y,
        lumovex.support_,
        "selected points",
        f"LumoVexClassifier: P(class 1), boundary, {lumovex.support_.size} points kept",
    )
    ax.set_ylabel("x2")

    ax = axes[1]
    svc = models["SVC"]
    score = svc.decision_function(grid).reshape(xx.shape)
    ax.contourf(
        xx, yy, score > 0, levels=[-0.5, 0.5, 1.5], colors=["tab:blue", "tab:red"], alpha=0.15
    )
    ax.contour(
        xx,
        yy,
        score,
        levels=[-1, 0, 1],
        colors="k",
        linewidths=[0.8, 2, 0.8],
        linestyles=["--", "-", "--"],
    )
    _draw_points(
        ax,
        X,
        y,
        svc.support_,
        "support vectors",
        f"SVC: boundary, margins, {svc.support_.size} points kept",
    )
    fig.tight_layout()
    fig.savefig(out / "moons.png", dpi=120)
    plt.close(fig)


def relevance_demo(out):
    rng = np.random.default_rng(1)
    X = rng.uniform(-1, 1, (1300, 8))
    y = np.sin(3 * X[:, 0]) + 2 * X[:, 1] ** 2 + 0.1 * rng.standard_normal(1300)
    X, X_test, y, y_test = X[:300], X[300:], y[:300], y[300:]
    print(
        "(c) y = sin(3 x0) + 2 x1**2 + noise 0.1: two relevant inputs of eight, 300 points;"
        " default settings after StandardScaler; test R^2 and the share of 1000 test points"
        " inside the 90% predictive interval"
    )
    print(f"  {'model':<18} {'fit [s]':>8} {'test R^2':>9} {'in 90%':>7} {'kept points':>12}")
    for name, estimator in (("LumoVexRegressor", LumoVexRegressor()), ("SVR", SVR())):
        model = make_pipeline(StandardScaler(), estimator)
        start = time.perf_counter()
        model.fit(X, y)
        seconds = time.perf_counter() - start
        inside = "-"
        if name == "LumoVexRegressor":
            mean, std = model.predict(X_test, return_std=True)
            inside = f"{np.mean(np.abs(y_test - mean) <= 1.645 * std):.3f}"
        print(
            f"  {name:<18} {seconds:8.3f} {r2_score(y_test, model.predict(X_test)):9.4f} "
            f"{inside:>7} {estimator.support_.size:12d}"
        )
        if name == "LumoVexRegressor":
            widths = estimator.gamma_
    print("  learned widths gamma_ (standardised inputs): " + " ".join(f"{w:.2g}" for w in widths))

    fig, ax = plt.subplots(figsize=(8, 4.5))
    inputs = np.arange(widths.size)
    ax.bar(inputs, widths, color=["tab:blue"] * 2 + ["0.6"] * (widths.size - 2))
    ax.set_yscale("log")
    ax.set_xticks(inputs, [f"x{j}" for j in inputs])
    ax.set(
        title="Learned relevance of each input: y = sin(3 x0) + 2 x1² + noise",
        xlabel="input (x0 and x1 are the relevant ones)",
        ylabel="learned width gamma_ (log scale)",
    )
    fig.tight_layout()
    fig.savefig(out / "relevance.png", dpi=120)
    plt.close(fig)


def _draw_points(ax, X, y, kept, kept_label, title):
    ax.scatter(
        *X[y == 0].T, s=16, color="tab:blue", edgecolors="k", linewidths=0.4, label="class 0"
    )
    ax.scatter(*X[y == 1].T, s=16, color="tab:red", edgecolors="k", linewidths=0.4, label="class 1")
    ax.scatter(
        *X[kept].T, s=130, facecolors="none", edgecolors="k", linewidths=1.8, label=kept_label
    )
    ax.set(title=title, xlabel="x1", xlim=(-1.6, 2.6), ylim=(-1.2, 1.7))
    ax.title.set_fontsize(10)
    ax.legend(loc="lower left", fontsize=8)


def _status_kb(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def _fit_in_child(model, X, y, X_test, y_test, components, results):
    # A fresh process per model; its peak resident size is reset to the
    # current one (Linux's clear_refs), so the peak it then reaches is the fit's.
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")
    start_kb = _status_kb("VmRSS")
    start = time.perf_counter()
    model.fit(X, y)
    seconds = time.perf_counter() - start
    peak_mb = (_status_kb("VmHWM") - start_kb) / 1024
    results.put((seconds, r2_score(y_test, model.predict(X_test)), components(model), peak_mb))


def large_data_demo(n):
    X, y = make_friedman1(n_samples=n + 20000, noise=1.0, random_state=0)
    X, X_test, y, y_test = X[:n], X[n:], y[:n], y[n:]
    print(
        f"(d) make_friedman1, {n:,} training points ({X.nbytes / 2**20:.0f} MB), 20,000 test"
        " points, RBF gamma=1.2, 1000 random training points as centres"
    )
    models = {
        # The evidence goes on adding centres slowly long after the test error
        # has settled; the default tol ends the run once its gains are a small
        # share of what it gained.
        "LumoVexRegressor": (
            LumoVexRegressor(gamma=1.2, centers=1000, random_state=0),
            lambda model: model.support_.size,
        ),
        "Nystroem + Ridge": (
            make_pipeline(Nystroem(n_components=1000, gamma=1.2, random_state=0), Ridge()),
            lambda model: model[0].n_components,
        ),
    }
    print(
        f"  {'model':<18} {'fit [s]':>8} {'test R^2':>9} {'components':>11} "
        f"{'peak memory beyond the data [MB]':>33}"
    )
    context = multiprocessing.get_context("fork")
    for name, (model, components) in models.items():
        results = context.Queue()
        child = context.Process(
            target=_fit_in_child, args=(model, X, y, X_test, y_test, components, results)
        )
        child.start()
        seconds, r2, kept, peak_mb = results.get()
        child.join()
        print(f"  {name:<18} {seconds:8.1f} {r2:9.4f} {kept:11d} {peak_mb:33.0f}")


def classification_demo(n):
    X, y = make_classification(n_samples=n + 20000, n_features=20, random_state=0)
    X, X_test, y, y_test = X[:n], X[n:], y[:n], y[n:]
    # SVC's fit time grows at least with the square of the rows: 100,000
    # would take 25 times its time on 20,000 or more, so it gets a subset.
    svc_n = min(n, 20000)
    print(
        f"(e) make_classification, 20 features, {n:,} training points, 20,000 test points;"
        " 500 random training points as centres,\n    Nystroem with 500 components and a"
        " logistic regression on all training points, SVC on "
        + (
            f"the first {svc_n:,} only (its fit time grows at least with the square of the rows)"
            if svc_n < n
            else "all of them"
        )
    )
    models = {
        "LumoVexClassifier": (
            LumoVexClassifier(centers=500, random_state=0),
            n,
            lambda model: f"{model.support_.size} centres",
        ),
        "Nystroem + LogReg": (
            make_pipeline(Nystroem(n_components=500, random_state=0), LogisticRegression()),
            n,
            lambda model: f"{model[0].n_components} components",
        ),
        "SVC": (SVC(), svc_n, lambda model: f"{model.support_.size} support vectors"),
    }
    print(
        f"  {'model':<18} {'rows':>8} {'fit [s]':>8} {'accuracy':>9} {'log loss':>9} {'kept':>21}"
    )
    for name, (model, rows, kept) in models.items():
        start = time.perf_counter()
        model.fit(X[:rows], y[:rows])
        seconds = time.perf_counter() - start
        accuracy = accuracy_score(y_test, model.predict(X_test))
        # SVC gives probabilities only from an extra internal cross-validation.
        loss = (
            f"{log_loss(y_test, model.predict_proba(X_test)):9.4f}"
            if hasattr(model, "predict_proba")
            else f"{'-':>9}"
        )
        print(f"  {name:<18} {rows:8,d} {seconds:8.1f} {accuracy:9.4f} {loss} {kept(model):>21}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--out",
        type=Path,
        default=Path("figures"),
        help="folder for the PNG figures (default: figures/)",
    )
    parser.add_argument(
        "--large-n",
        type=int,
        default=200_000,
        help="training points of part (d), twice those of part (e); 0 skips both (default: 200000)",
    )
    args = parser.parse_args()
    out = args.out
    out.mkdir(parents=True, exist_ok=True)
    sinc_demo(out)
    print()
    moons_demo(out)
    print()
    relevance_demo(out)
    print(f"\nfigures: {out / 'sinc.png'}, {out / 'moons.png'}, {out / 'relevance.png'}")
    if args.large_n > 0:
        print()
        large_data_demo(args.large_n)
        print()
        classification_demo(args.large_n // 2)


if __name__ == "__main__":
    main()
