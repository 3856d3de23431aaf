"""Log loss of LumoVexClassifier with and without CalibratedClassifierCV.

    python3 benchmarks/calibration.py

breast_cancer, wine and iris; a stratified 75/25 split with seed 0, inputs
standardised on the training part; CalibratedClassifierCV with its defaults
(sigmoid, 5 folds).
"""

import warnings

from sklearn import datasets
from sklearn.calibration import CalibratedClassifierCV
from sklearn.metrics import log_loss
from sklearn.model_selection import train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from lumovex import LumoVexClassifier


def main():
    warnings.simplefilter("ignore")
    print("| data set | LumoVexClassifier | + CalibratedClassifierCV (sigmoid) | + (isotonic) |")
    print("|---|---|---|---|")
    for name in ("breast_cancer", "wine", "iris"):
        X, y = getattr(datasets, f"load_{name}")(return_X_y=True)
        X, X_test, y, y_test = train_test_split(X, y, test_size=0.25, random_state=0, stratify=y)
        model = make_pipeline(StandardScaler(), LumoVexClassifier())
        losses = [log_loss(y_test, model.fit(X, y).predict_proba(X_test))]
        for method in ("sigmoid", "isotonic"):
            calibrated = CalibratedClassifierCV(model, method=method).fit(X, y)
            losses.append(log_loss(y_test, calibrated.predict_proba(X_test)))
        print(f"| {name} | " + " | ".join(f"{loss:.3f}" for loss in losses) + " |", flush=True)


if __name__ == "__main__":
    main()
