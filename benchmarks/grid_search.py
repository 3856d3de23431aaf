"""GridSearchCV over five widths of LumoVexRegressor against SVR's (C, gamma) grid.

    OPENBLAS_NUM_THREADS=1 python3 benchmarks/grid_search.py

make_friedman1(1000, noise=1.0, random_state=0), the first 750 points of a
75/25 split (seed 0) for the search, inputs standardised. LumoVexRegressor:
gamma in [0.25, 0.5, 1, 2, 4] x the median rule on the training inputs;
SVR: C in [0.1, 1, 10, 100] x the same five widths; 5 folds each, one after
the other in one process. Prints wall and CPU seconds, the width chosen and
the warnings Python shows (its default filters).
"""

import time
import warnings

from sklearn.datasets import make_friedman1
from sklearn.model_selection import GridSearchCV, train_test_split
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVR

from lumovex import LumoVexRegressor


def main():
    X, y = make_friedman1(1000, noise=1.0, random_state=0)
    X, _, y, _ = train_test_split(X, y, train_size=750, random_state=0)
    X = StandardScaler().fit_transform(X)
    median = LumoVexRegressor(max_iter=0).fit(X, y).gamma_
    widths = [median * f for f in (0.25, 0.5, 1, 2, 4)]
    for name, estimator, grid in (
        ("LumoVexRegressor", LumoVexRegressor(), {"gamma": widths}),
        ("SVR", SVR(), {"C": [0.1, 1, 10, 100], "gamma": widths}),
    ):
        with warnings.catch_warnings(record=True) as shown:
            warnings.simplefilter("default")
            wall, cpu = time.perf_counter(), time.process_time()
            search = GridSearchCV(estimator, grid, cv=5).fit(X, y)
            wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
        chosen = {
            k: round(float(v), 4) if k == "gamma" else v for k, v in search.best_params_.items()
        }
        print(
            f"| {name} | {len(search.cv_results_['params'])} x 5 | {wall:.2f} | {cpu:.2f} "
            f"| {chosen} ({search.best_params_['gamma'] / median:g} x median) "
            f"| {search.best_score_:.4f} | {len(shown)} |",
            flush=True,
        )


if __name__ == "__main__":
    main()
