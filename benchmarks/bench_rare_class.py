"""class_weight="balanced" on a rare class against the unweighted fit, in one run.

make_classification(5000, weights=[0.97, 0.03], random_state=seed): 3,000 rows
to train (every one a candidate) and 2,000 held out. One line per seed: CPU
seconds, outer steps and kept functions of each fit, the ratio of the times
and each fit's recall of the minority class on the held-out rows. Run with one
BLAS thread:

    OPENBLAS_NUM_THREADS=1 python3 benchmarks/bench_rare_class.py --seeds 0,1,2,3,4,5
"""

import argparse
import time

from sklearn.datasets import make_classification
from sklearn.metrics import recall_score

from lumovex import LumoVexClassifier


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seeds", default="0,1,2,3,4,5")
    args = parser.parse_args()
    for seed in map(int, args.seeds.split(",")):
        X, y = make_classification(5000, weights=[0.97, 0.03], random_state=seed)
        X_train, y_train, X_test, y_test = X[:3000], y[:3000], X[3000:], y[3000:]
        line, seconds = [], {}
        for name, class_weight in (("unweighted", None), ("balanced", "balanced")):
            began = time.process_time()
            model = LumoVexClassifier(class_weight=class_weight).fit(X_train, y_train)
            seconds[name] = time.process_time() - began
            recall = recall_score(y_test, model.predict(X_test))
            line.append(
                f"{name} {seconds[name]:.2f} s outer={model.n_iter_[0]} "
                f"kept={model.support_.size} recall={recall:.3f}"
            )
        ratio = seconds["balanced"] / seconds["unweighted"]
        print(f"seed {seed}: " + "  ".join(line) + f"  ratio {ratio:.1f}", flush=True)


if __name__ == "__main__":
    main()
