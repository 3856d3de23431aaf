"""Property-based checks: no input crashes the engine, corrupts an object or
slips through as a malformed result.

Every generated call must either return a well-formed result dictionary or
raise one of the exceptions the binding translates to, with a message; the
object must then behave exactly like a fresh one. The same call on a fresh
object with a C-ordered float64 copy of the inputs must give the same outcome
bit for bit, which pins dtype casting, memory order and strides, and the
independence of a call from the object's history, all at once.

The default run draws a few hundred derandomised examples (the same ones
every time, so the suite's outcome does not depend on luck). The long run:

    python3 -m pytest -m slow tests/python/test_properties.py

draws 10,000 random examples per property (LUMOVEX_SLOW_EXAMPLES overrides).
"""

import contextlib
import ctypes
import math
import os
import sys
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import _lumovex_bindings as lb
from conftest import RESULT_KEYS, assert_same_outcome, outcome

settings.register_profile(
    "lumovex-default",
    max_examples=50,
    deadline=None,
    derandomize=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
settings.register_profile(
    "lumovex-slow",
    max_examples=int(os.environ.get("LUMOVEX_SLOW_EXAMPLES", 10_000)),
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
DEFAULT = settings.get_profile("lumovex-default")
SLOW = settings.get_profile("lumovex-slow")

BINDING_ERRORS = (RuntimeError, ValueError, IndexError, MemoryError, TypeError)
# Failures that depend on the numbers and cannot be told from the shapes and
# settings alone; anything else coming out of a run is a fault.
DATA_FAILURES = (
    "Error: no relevant basis function at initialization",
    "chol(): decomposition failed",
    "solve(): solution not found",
)

SPECIALS = [
    math.nan,
    math.inf,
    -math.inf,
    0.0,
    -0.0,
    1e300,
    -1e300,
    1.7976931348623157e308,
    1e-300,
    5e-324,
    -5e-324,
]
INT_DTYPES = ["int8", "int32", "int64", "uint8", "uint64"]
DTYPES = (
    ["float64"] * 4
    + ["float32", "float16", "bool", "complex128", "object", "str", "bytes"]
    + INT_DTYPES
)
LAYOUTS = ["C", "F", "strided", "reversed", "broadcast"]


# ---------------------------------------------------------------- generation


@st.composite
def float_matrix(draw, n, f):
    """n x f float64 values: seeded normal data with edge cases mixed in, or
    whatever floats hypothesis likes."""
    if draw(st.integers(0, 4)) == 0:
        return draw(hnp.arrays(np.float64, (n, f), elements=st.floats(width=64)))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    scale = draw(st.sampled_from([1.0, 1.0, 1.0, 1e-300, 1e-160, 1e160, 1e300]))
    values = rng.standard_normal((n, f)) * scale
    for j in range(f):
        edit = draw(
            st.sampled_from(
                ["keep"] * 5 + ["zero", "constant", "huge", "tiny", "copy", "negated", "integers"]
            )
        )
        if edit == "zero":
            values[:, j] = 0.0
        elif edit == "constant":
            values[:, j] = draw(st.sampled_from([1.0, -3.5, 1e-200, 1e200]))
        elif edit in ("huge", "tiny"):
            with np.errstate(over="ignore", under="ignore"):  # inf and 0 are welcome here
                values[:, j] *= 1e300 if edit == "huge" else 1e-310
        elif edit in ("copy", "negated") and j > 0:
            values[:, j] = values[:, draw(st.integers(0, j - 1))] * (1 if edit == "copy" else -1)
        elif edit == "integers":
            values[:, j] = rng.integers(-3, 4, n)
    if n * f:
        for _ in range(draw(st.integers(0, 3))):
            values[draw(st.integers(0, n - 1)), draw(st.integers(0, f - 1))] = draw(
                st.sampled_from(SPECIALS)
            )
    return values


@st.composite
def target_vector(draw, n, bernoulli, basis):
    """Length n: a signal from the basis (labels for Bernoulli), with edge cases."""
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    kind = draw(st.sampled_from(["signal", "signal", "noise", "constant", "raw"]))
    if kind == "raw":
        return draw(hnp.arrays(np.float64, n, elements=st.floats(width=64)))
    if kind == "constant":
        return np.full(n, draw(st.sampled_from([0.0, 1.0, -2.0, 1e300])))
    if kind == "signal" and basis.shape[1]:
        with np.errstate(all="ignore"):
            finite = np.nan_to_num(basis, nan=0.0, posinf=0.0, neginf=0.0)
            signal = finite @ rng.standard_normal(basis.shape[1]) + 0.1 * rng.standard_normal(n)
    else:
        signal = rng.standard_normal(n) * draw(st.sampled_from([1.0, 1e-200, 1e200]))
    values = (signal > 0).astype(np.float64) if bernoulli else signal
    if n:
        for _ in range(draw(st.integers(0, 2))):
            values[draw(st.integers(0, n - 1))] = draw(st.sampled_from(SPECIALS + [2.0, -1.0]))
    return values


@st.composite
def with_dtype(draw, values):
    """The same values held in another dtype (the conversion may lose some)."""
    dtype = draw(st.sampled_from(DTYPES))
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if dtype.startswith("float"):
            return values.astype(dtype)
        if dtype == "bool":
            return values != 0
        if dtype == "complex128":
            return values + 1j * draw(st.sampled_from([0.0, 1.0, math.nan]))
        if dtype in INT_DTYPES:
            info = np.iinfo(dtype)
            finite = np.nan_to_num(values, nan=0.0, posinf=0.0, neginf=0.0)
            bounds = (max(info.min, -(2**62)), min(info.max, 2**62))
            return np.clip(np.round(finite), *bounds).astype(dtype)
        held = (
            values.astype(object)
            if dtype == "object"
            else values.astype("U32" if dtype == "str" else "S32")
        )
        if held.size and draw(st.booleans()):
            # None reads as NaN; text that is not a number cannot be cast.
            odd = draw(
                st.sampled_from(
                    [None, 7, "x", "", "1e5"]
                    if dtype == "object"
                    else ["x", "", " 2 ", "1e5", "nan"]
                )
            )
            if dtype == "bytes" and isinstance(odd, str):
                odd = odd.encode()
            held.flat[draw(st.integers(0, held.size - 1))] = odd
        return held


def arrange(array, layout):
    """The same values (all rows equal for "broadcast") in another memory layout."""
    if layout == "F":
        return np.asfortranarray(array)
    if layout == "strided":
        spread = np.empty(tuple(2 * s for s in array.shape), dtype=array.dtype)
        window = tuple(slice(None, None, 2) for _ in array.shape)
        spread[window] = array
        return spread[window]
    if layout == "reversed":
        flip = tuple(slice(None, None, -1) for _ in array.shape)
        return array[flip].copy()[flip]
    if layout == "broadcast" and array.shape[0]:
        return np.broadcast_to(array[:1], array.shape)
    return np.ascontiguousarray(array)


def reshape_wrongly(array, form):
    if form == "list":
        return array.tolist()
    if form == "flat":
        return array.reshape(-1)
    if form == "column":
        return array.reshape(-1, 1)
    if form == "stacked":
        return array[None]
    return array


@st.composite
def engine_settings(draw):
    return dict(
        likelihood=draw(st.sampled_from([lb.Gaussian, lb.Bernoulli])),
        iterations=draw(
            st.one_of(st.sampled_from([-(2**31), -1, 0, 1, 2, 1000]), st.integers(0, 60))
        ),
        use_bias=draw(st.booleans()),
        verbose=draw(st.sampled_from([False] * 5 + [True])),
        prioritize_addition=draw(st.booleans()),
        prioritize_deletion=draw(st.booleans()),
        fixed_noise=draw(st.booleans()),
        noise_std=draw(
            st.one_of(
                st.none(),
                st.none(),
                st.floats(1e-3, 1e3),
                st.sampled_from(
                    [0.0, -0.0, -1.0, math.nan, math.inf, -math.inf, 5e-324, 1e-300, 1e300]
                ),
            )
        ),
    )


@st.composite
def inference_cases(draw):
    config = draw(engine_settings())
    n = draw(st.sampled_from([0, 1, 1, 2]) | st.integers(0, 12))
    f = draw(st.sampled_from([0, 1]) | st.integers(0, 10))
    values = draw(float_matrix(n, f))
    length = max(0, n + draw(st.sampled_from([0] * 8 + [-1, 1, 3])))
    labels = draw(
        target_vector(
            length,
            config["likelihood"] == lb.Bernoulli,
            values[:length] if length <= n else np.zeros((length, 0)),
        )
    )
    basis = arrange(draw(with_dtype(values)), draw(st.sampled_from(LAYOUTS)))
    targets = arrange(draw(with_dtype(labels)), draw(st.sampled_from(LAYOUTS)))
    basis = reshape_wrongly(
        basis, draw(st.sampled_from(["array"] * 15 + ["list", "flat", "stacked"]))
    )
    targets = reshape_wrongly(targets, draw(st.sampled_from(["array"] * 15 + ["list", "column"])))
    return config, basis, targets


# ---------------------------------------------------------------- oracles

_RNG = np.random.default_rng(20240611)
_GOOD_BASIS = _RNG.standard_normal((20, 6))
_GOOD = {
    lb.Gaussian: (_GOOD_BASIS, _GOOD_BASIS @ [0, 2, 0, -1, 0, 0] + 0.1 * _RNG.standard_normal(20)),
    lb.Bernoulli: (_GOOD_BASIS, (_GOOD_BASIS[:, 1] - _GOOD_BASIS[:, 3] > 0).astype(float)),
}

_libc = ctypes.CDLL(None)


@contextlib.contextmanager
def silenced_stdout(active):
    """Send the engine's progress lines (C stdio on fd 1) to /dev/null."""
    if not active:
        yield
        return
    sys.stdout.flush()
    saved, devnull = os.dup(1), os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    try:
        yield
    finally:
        _libc.fflush(None)
        os.dup2(saved, 1)
        os.close(saved)
        os.close(devnull)


def float64_copy(array):
    """What the binding's cast makes of an array, or None if it cannot."""
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return np.array(array, dtype=np.float64, order="C")
        except (TypeError, ValueError):
            return None


def expected_failure(config, basis, targets):
    """(type, message part) of a failure the inputs and settings decide alone,
    or None when the call may succeed. In the binding's order of checks."""
    if not isinstance(basis, np.ndarray) or not isinstance(targets, np.ndarray):
        return TypeError, "incompatible function arguments"
    for name, array, ndim in (("basis", basis, 2), ("targets", targets, 1)):
        converted = float64_copy(array)
        if converted is None:
            return RuntimeError, f"{name} must be convertible to float64"
        if converted.ndim != ndim:
            return RuntimeError, f"{name} must be {ndim}D"
    if targets.shape[0] != basis.shape[0]:
        return RuntimeError, "incompatible matrix dimensions"
    noise = config["noise_std"]
    if config["likelihood"] == lb.Gaussian:
        if config["fixed_noise"] and noise is None:
            return ValueError, "Error: noise_std must be set when fixed_noise is true"
        if noise is not None and noise <= 0:
            return ValueError, "Error: noise_std must be positive"
        if basis.shape[0] == 0:
            # Settling the initial noise level, or re-estimating it in the
            # first iteration, needs the variance of the targets.
            if noise is None:
                return RuntimeError, "stddev(): object has no elements"
            if (
                not config["fixed_noise"]
                and config["iterations"] > 0
                and (config["use_bias"] or basis.shape[1] > 0)
            ):
                return RuntimeError, "var(): object has no elements"
    if not config["use_bias"] and basis.shape[1] == 0:
        return RuntimeError, "index_max(): object has no elements"
    if config["iterations"] < 0:
        return RuntimeError, ""  # the trace buffer, or initialisation before it
    return None


def check_well_formed(result, config, n_columns):
    assert list(result) == RESULT_KEYS
    M = result["mean"].shape[0]
    assert M >= 1  # initialisation selects one function and the model never empties
    for key, dtype in (
        ("mean", np.float64),
        ("alpha", np.float64),
        ("relevant_idx", np.int64),
        ("log_marginal_likelihood_trace", np.float64),
    ):
        array = result[key]
        assert isinstance(array, np.ndarray) and array.dtype == dtype and array.ndim == 1, key
        assert array.flags.owndata and array.flags.writeable, key
    covariance = result["covariance"]
    assert covariance.dtype == np.float64 and covariance.shape == (M, M)
    assert covariance.flags.f_contiguous and covariance.flags.owndata
    assert result["alpha"].shape == result["relevant_idx"].shape == (M,)

    assert type(result["beta"]) is float
    assert type(result["n_iter"]) is int and type(result["status"]) is int
    n_iter, status, iterations = result["n_iter"], result["status"], config["iterations"]
    assert status in (0, 1) and 0 <= n_iter <= iterations
    assert status == 0 or n_iter == iterations
    assert result["log_marginal_likelihood_trace"].shape == (n_iter,)
    if iterations == 0:
        assert status == 1 and M == 1

    index = result["relevant_idx"]
    K = n_columns + config["use_bias"]
    assert np.all(np.diff(index) > 0) and 0 <= index[0] and index[-1] < K
    if config["use_bias"]:
        assert index[-1] == n_columns  # the bias column never leaves
    if config["likelihood"] == lb.Bernoulli:
        assert math.isnan(result["beta"])


def snapshot(array):
    if isinstance(array, np.ndarray) and array.dtype != object:
        return array.dtype, array.shape, np.ascontiguousarray(array).tobytes()
    return None


def check_inference(config, basis, targets):
    good_basis, good_targets = _GOOD[config["likelihood"]]
    with silenced_stdout(config["verbose"]), warnings.catch_warnings():
        warnings.simplefilter("ignore")  # complex to float discards the imaginary part
        engine = lb.LumoVex(**config)
        first_good = outcome(engine.inference, good_basis, good_targets)
        inputs_before = snapshot(basis), snapshot(targets)
        result = outcome(engine.inference, basis, targets)
        inputs_after = snapshot(basis), snapshot(targets)
        later_good = outcome(engine.inference, good_basis, good_targets)
        expected = expected_failure(config, basis, targets)
        reference = None
        if expected is None or expected[0] not in (TypeError,):
            converted = float64_copy(basis), float64_copy(targets)
            if converted[0] is not None and converted[1] is not None:
                reference = outcome(lb.LumoVex(**config).inference, *converted)

    assert inputs_after == inputs_before, "the call changed its inputs"
    if isinstance(result, BaseException):
        assert isinstance(result, BINDING_ERRORS), repr(result)
        assert str(result).strip(), f"{type(result).__name__} without a message"
        if expected is not None:
            assert isinstance(result, expected[0]) and expected[1] in str(result), (
                f"expected {expected}, got {result!r}"
            )
        else:
            assert isinstance(result, RuntimeError) and str(result) in DATA_FAILURES, (
                f"unexpected failure {result!r}"
            )
    else:
        assert expected is None, f"expected {expected}, but the call succeeded"
        check_well_formed(result, config, np.shape(basis)[1])

    assert_same_outcome(
        later_good, first_good, "after this call the object no longer behaves like a fresh one"
    )
    if reference is not None:
        assert_same_outcome(
            result,
            reference,
            "differs from a fresh object given C-ordered float64 copies of the inputs",
        )


@settings(DEFAULT, max_examples=200)  # a raw call costs about a millisecond
@given(inference_cases())
def test_inference_returns_a_well_formed_result_or_a_clear_error(case):
    check_inference(*case)


@pytest.mark.slow
@SLOW
@given(inference_cases())
def test_inference_returns_a_well_formed_result_or_a_clear_error_long_run(case):
    check_inference(*case)


# ---------------------------------------------------------------- estimators

try:
    from lumovex.estimators import LumoVexClassifier, LumoVexRegressor
except ImportError as error:  # the estimators are being written alongside
    _ESTIMATORS_MISSING = str(error)
else:
    _ESTIMATORS_MISSING = None

needs_estimators = pytest.mark.skipif(
    _ESTIMATORS_MISSING is not None, reason=f"lumovex.estimators: {_ESTIMATORS_MISSING}"
)


@st.composite
def estimator_cases(draw):
    classifier = draw(st.booleans())
    n = draw(st.sampled_from([0, 1, 2, 3]) | st.integers(0, 14))
    d = draw(st.sampled_from([0, 1]) | st.integers(0, 4))
    X = draw(with_dtype(draw(float_matrix(n, d))))
    X = arrange(X, draw(st.sampled_from(LAYOUTS)))
    if classifier:
        names = draw(
            st.sampled_from(
                [[0, 1], ["no", "yes"], [3, 1, 2], [True, False], [0.5, math.nan], ["only"]]
            )
        )
        rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
        y = np.array(names)[rng.integers(0, len(names), n)]
    else:
        y = draw(target_vector(n, False, np.zeros((n, 0))))
    params = dict(
        kernel=draw(st.sampled_from(["rbf", "linear"])),
        use_bias=draw(st.booleans()),
        max_iter=draw(st.sampled_from([-1, 0, 1, 5, 1000])),
    )
    if not classifier:
        params.update(
            noise_std=draw(st.sampled_from([None, None, 0.5, 0.0, -1.0, math.nan, math.inf])),
            fixed_noise=draw(st.booleans()),
        )
    return classifier, params, X, y


def check_estimator(classifier, params, X, y):
    estimator = (LumoVexClassifier if classifier else LumoVexRegressor)(**params)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            estimator.fit(X, y)
        except (ValueError, TypeError, RuntimeError) as error:
            assert str(error).strip(), f"{type(error).__name__} without a message"
            return
    # Validation let it through, so the data were usable: finite, two or more
    # samples, at least one feature. The fit must then be usable too.
    X64 = float64_copy(X)
    assert X64 is not None and X64.ndim == 2 and np.isfinite(X64).all()
    assert X64.shape[0] >= 2 and X64.shape[1] >= 1
    support = estimator.support_
    assert np.all(np.diff(support) > 0)
    if classifier:
        proba = estimator.predict_proba(X64)
        assert proba.shape == (X64.shape[0], estimator.classes_.size)
        assert np.isfinite(proba).all() and (proba >= 0).all() and (proba <= 1).all()
        np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-12)  # one rounding per class
        assert set(estimator.predict(X64)) <= set(estimator.classes_)
    else:
        assert np.isfinite(float64_copy(y)).all()
        mean, std = estimator.predict(X64, return_std=True)
        assert mean.shape == std.shape == (X64.shape[0],)
        assert np.isfinite(mean).all() and np.isfinite(std).all() and (std > 0).all(), (
            f"fit accepted the data and predicts mean={mean}, std={std}"
        )


@needs_estimators
@DEFAULT
@given(estimator_cases())
def test_estimators_fit_usable_models_or_raise_a_clear_error(case):
    check_estimator(*case)


@needs_estimators
@pytest.mark.slow
@SLOW
@given(estimator_cases())
def test_estimators_fit_usable_models_or_raise_a_clear_error_long_run(case):
    check_estimator(*case)
