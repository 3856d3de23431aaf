"""What a fit tells its user while and after it runs: progress lines, why a
run that stopped at its iteration limit stopped there, and the warnings."""

import inspect
import os
import time
import warnings

import numpy as np

# Names of the engine's action codes, for progress lines.
_ACTIONS = {
    0: "none",
    1: "re-estimate",
    2: "add",
    3: "delete",
    4: "stop",
    5: "noise",
    6: "skip aligned",
}

# How a run ended, for its summary line.
_HOW = {
    "converged": "converged",
    "tol": "stopped by tol (the evidence stalled)",
    "max_iter": "stopped at max_iter",
    "noise collapse": "stopped: the learned noise collapsed",
    "callback": "stopped by its callback",
}

# Progress lines every this many iterations, by verbose level; level 3 and
# above also turn on the engine's own C-level lines.
PROGRESS_EVERY = {1: 100, 2: 1}


class Progress:
    """Prints one line per reported iteration to Python's sys.stdout.

    Called by the engine after every iteration with its report. Python's
    stream, unlike the engine's own C-level output, reaches notebooks and
    redirections. Plain data only, so joblib can ship it to a worker.
    """

    def __init__(self, name, every, n_bias, shift=0.0, noise_scale=None):
        self.name = name
        self.every = every
        self.n_bias = n_bias  # the bias is no kept point
        self.shift = shift  # log evidence of the standardised targets -> of y
        self.noise_scale = noise_scale  # standardised noise std -> units of y (regression)
        self.start = None

    def begin(self):
        self.start = time.perf_counter()

    def kept(self, n_relevant):
        return int(n_relevant) - self.n_bias

    def __call__(self, report):
        done = report["iteration"] + 1  # the engine counts from 0
        if done % self.every:
            return
        line = (
            f"{self.name}: iteration {done}, "
            f"{_ACTIONS.get(report['action'], report['action'])}, "
            f"{self.kept(report['n_relevant'])} kept, log evidence "
            f"{report['log_marginal_likelihood'] + self.shift:.6g}"
        )
        if self.noise_scale is not None:
            line += f", noise std {self.noise_scale / np.sqrt(report['beta']):.4g}"
        print(f"{line}, {time.perf_counter() - self.start:.2f} s", flush=True)

    def summary(self, run, log_evidence):
        how = _HOW[run.stopped_by] + f" after {run.n_iter} iterations"
        print(
            f"{self.name}: {how}, {run.support.size} kept, log evidence "
            f"{log_evidence:.6g}, {run.seconds:.2f} s",
            flush=True,
        )


class NoiseWatch:
    """Ends a Gaussian run once its learned noise is collapsing.

    Each kept weight uses gamma = 1 - alpha * sigma_ii of a degree of
    freedom, and the noise is estimated from what is left. A run whose kept
    functions use more than a third of the n_samples is on its way to
    interpolating the noise: on a kernel too narrow for the data it keeps
    adding functions and lowering the noise for thousands of iterations,
    each dearer than the last, and the fit warns at the end (at half).
    Such a width is a bad model whatever the run does next, so the
    engine's callback returns True there, which ends the run with its
    results. Wraps the progress printer, if any.
    """

    SHARE = 1 / 3

    def __init__(self, n_samples, progress=None):
        self.limit = self.SHARE * n_samples
        self.progress = progress
        self.collapsed = False

    def begin(self):
        if self.progress is not None:
            self.progress.begin()

    def __call__(self, report):
        if self.progress is not None:
            self.progress(report)
        if report["gamma_sum"] > self.limit:
            self.collapsed = True
            return True
        return None


def limit_diagnosis(trace):
    """Whether a run stopped at its limit was still improving or cycling, in words.

    Looks at the last 5% of the iterations (at least 20): a run on its way up
    gains nearly monotonically; a run that goes round a loop of models gives
    back much of what it gains, so more iterations cannot help it.
    """
    window = trace[-max(20, trace.size // 20) :]
    steps = np.diff(window)
    rises, falls = steps[steps > 0].sum(), -steps[steps < 0].sum()
    span = f"the last {window.size} iterations"
    if falls > 0.5 * rises:
        return (
            f"it was cycling: over {span} the log marginal likelihood rose by "
            f"{rises:.3g} and fell by {falls:.3g}, so more iterations will not help; a "
            f"wider kernel (smaller gamma) or standardised inputs usually end the cycle, "
            f"and the fitted model is the state at the limit"
        )
    return (
        f"it was still improving: over {span} the log marginal likelihood rose by "
        f"{rises - falls:.3g}; increase max_iter"
    )


# The package's own directory: a frame whose file is inside it is no user's.
_PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(__file__))) + os.sep


def warn(message, category):
    """warnings.warn, pointed at the first line outside this package.

    That is the user's line that called the public method (or the line of
    a library, a grid search say, that called it for them), however many
    private helpers and decorators lie between: the frames are counted
    here, not by each caller. (Python 3.12 has skip_file_prefixes for
    this; the package supports older ones.)
    """
    frame, level = inspect.currentframe(), 1
    while frame is not None and os.path.abspath(frame.f_code.co_filename).startswith(_PACKAGE):
        frame, level = frame.f_back, level + 1
    warnings.warn(message, category, stacklevel=level)
