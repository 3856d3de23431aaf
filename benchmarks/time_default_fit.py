"""friedman1's default fit timed with whichever build of the package the interpreter imports.

Two builds cannot share a process, so an A/B installs one into a directory
of its own and alternates the two on the same problem, in the environment a
user has (the library's BLAS threads) or with one thread:

  cd /tmp/old-checkout && python3 -m pip install --no-build-isolation --no-deps --target /tmp/old .
  cd -
  for i in 1 2 3; do
    PYTHONPATH=/tmp/old python3 benchmarks/time_default_fit.py
    python3 benchmarks/time_default_fit.py
  done

make_friedman1(1000, noise=1.0, random_state=0), a 75/25 split with seed 0,
inputs standardised on the training part; LumoVexRegressor() with its
defaults, which every build has. Prints the smallest process CPU and wall
seconds of five fits, the iterations and the held-out R^2.
"""

import time
import warnings

from sklearn.datasets import make_friedman1
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler

import lumovex
from lumovex import LumoVexRegressor


def main():
    X, y = make_friedman1(1000, noise=1.0, random_state=0)
    X, X_test, y, y_test = train_test_split(X, y, test_size=0.25, random_state=0)
    scaler = StandardScaler().fit(X)
    X, X_test = scaler.transform(X), scaler.transform(X_test)
    cpu = wall = float("inf")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for _ in range(5):
            model = LumoVexRegressor()
            began, began_cpu = time.perf_counter(), time.process_time()
            model.fit(X, y)
            wall = min(wall, time.perf_counter() - began)
            cpu = min(cpu, time.process_time() - began_cpu)
    print(
        f"cpu {cpu:.4f} s, wall {wall:.4f} s, n_iter {model.n_iter_}, "
        f"R^2 {model.score(X_test, y_test):.4f} ({lumovex.__file__})"
    )


if __name__ == "__main__":
    main()
