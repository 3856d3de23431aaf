"""Poisson counts: LumoVexPoissonRegressor against HistGradientBoostingRegressor
(loss="poisson") and PoissonRegressor in one run.

  OPENBLAS_NUM_THREADS=1 python3 benchmarks/bench_poisson.py

Rates exp(sin(2 x0) + x1^2 / 2) of 2 of 4 inputs uniform on [-2, 2], 2,000
training rows and 4,000 held-out rows per seed. One line per model and seed:
held-out mean Poisson deviance, functions kept (LumoVex), CPU seconds of the
fit; then the deviance of the true rates, the floor no model reaches.
"""

import time
import warnings

import numpy as np
from sklearn.ensemble import HistGradientBoostingRegressor
from sklearn.linear_model import PoissonRegressor
from sklearn.metrics import mean_poisson_deviance

from lumovex import LumoVexPoissonRegressor


def rates(X):
    return np.exp(np.sin(2 * X[:, 0]) + 0.5 * X[:, 1] ** 2)


def main():
    warnings.simplefilter("ignore")
    print(f"{'model':>12} {'seed':>4} {'deviance':>9} {'kept':>5} {'cpu_s':>7}")
    for seed in (0, 1, 2):
        rng = np.random.default_rng(seed)
        X, X_test = rng.uniform(-2, 2, (2000, 4)), rng.uniform(-2, 2, (4000, 4))
        y, y_test = rng.poisson(rates(X)), rng.poisson(rates(X_test))
        models = {
            "lumovex": LumoVexPoissonRegressor(),
            "hgb": HistGradientBoostingRegressor(loss="poisson", random_state=0),
            "glm": PoissonRegressor(),
        }
        for name, model in models.items():
            began = time.process_time()
            model.fit(X, y)
            seconds = time.process_time() - began
            deviance = mean_poisson_deviance(y_test, model.predict(X_test))
            kept = model.support_.size if name == "lumovex" else "-"
            print(f"{name:>12} {seed:>4} {deviance:9.4f} {kept:>5} {seconds:7.2f}")
        print(f"{'true rates':>12} {seed:>4} {mean_poisson_deviance(y_test, rates(X_test)):9.4f}")


if __name__ == "__main__":
    main()
