import copy
import operator
import pickle
import re

import numpy as np
import pytest

import _lumovex_bindings as lb
from conftest import (
    RESULT_KEYS,
    assert_same_outcome,
    assert_same_result,
    gaussian_basis,
    noisy_sinc,
    outcome,
)

DEFAULTS = {
    "likelihood": lb.Gaussian,
    "iterations": 1000,
    "use_bias": False,
    "verbose": False,
    "prioritize_addition": False,
    "prioritize_deletion": True,
    "fixed_noise": False,
    "noise_std": None,
    "tolerance": 0.0,
    "tolerance_window": 100,
}


def sinc_problem():
    """A Gaussian problem that runs about 80 iterations of every kind of action,
    so that any setting that is wired wrongly changes the outcome."""
    X, targets = noisy_sinc(100, seed=0, grid=True)
    return gaussian_basis(X), targets


def blobs_problem():
    """Two overlapping classes on an RBF basis: a short Bernoulli run."""
    rng = np.random.default_rng(1)
    points = np.concatenate([rng.normal(-1, 1, (40, 2)), rng.normal(1, 1, (40, 2))])
    labels = np.repeat([0.0, 1.0], 40)
    basis = np.exp(-0.5 * ((points[:, None] - points[None]) ** 2).sum(axis=-1))
    return basis, labels


def test_likelihood_members_are_exported():
    assert lb.Likelihood.Gaussian == lb.Gaussian == lb.Likelihood(0)
    assert int(lb.Likelihood.Bernoulli) == 1


def test_likelihood_is_a_plain_enumeration():
    likelihood = lb.Likelihood
    assert lb.Bernoulli == likelihood(1) == likelihood.Bernoulli
    assert lb.Gaussian != lb.Bernoulli
    assert list(likelihood.__members__) == ["Gaussian", "Bernoulli", "Poisson"]
    for member, name, value in [
        (lb.Gaussian, "Gaussian", 0),
        (lb.Bernoulli, "Bernoulli", 1),
        (lb.Poisson, "Poisson", 2),
    ]:
        assert (member.name, member.value, int(member), operator.index(member)) == (
            name,
            value,
            value,
            value,
        )
        assert likelihood.__members__[name] == member
        assert repr(member) == f"<Likelihood.{name}: {value}>"
        assert str(member) == f"Likelihood.{name}"
        assert pickle.loads(pickle.dumps(member)) == member
    assert {lb.Gaussian: "regression"}[likelihood(0)] == "regression"
    with pytest.raises(TypeError):  # not an arithmetic enumeration
        lb.Gaussian < lb.Bernoulli  # noqa: B015


def test_constructor_signature_lists_the_settings_and_defaults_in_order():
    signature = lb.LumoVex.__init__.__doc__.splitlines()[0]
    parameters = re.findall(r"(\w+): [^,=]+ = ([^,)]+)", signature)
    assert parameters == [
        ("likelihood", "<Likelihood.Gaussian: 0>"),
        ("iterations", "1000"),
        ("use_bias", "False"),
        ("verbose", "False"),
        ("prioritize_addition", "False"),
        ("prioritize_deletion", "True"),
        ("fixed_noise", "False"),
        ("noise_std", "None"),
        ("tolerance", "0.0"),
        ("tolerance_window", "100"),
    ]


def test_defaults_equal_the_explicit_settings_by_position_and_keyword(capfd):
    basis, targets = sinc_problem()
    default = lb.LumoVex().inference(basis, targets)
    assert_same_result(lb.LumoVex(*DEFAULTS.values()).inference(basis, targets), default)
    assert_same_result(lb.LumoVex(**DEFAULTS).inference(basis, targets), default)
    assert capfd.readouterr().out == ""  # not verbose
    assert default["relevant_idx"].max() < basis.shape[1]  # no bias column
    assert default["n_iter"] > 50 and default["status"] == 0  # within 1000 iterations
    assert default["beta"] != 1 / (0.1 * np.std(targets, ddof=1)) ** 2  # noise re-estimated


def has_no_noise_level(result, output, basis, targets):
    assert np.isnan(result["beta"])


def differs_from_default(result, output, basis, targets):
    with pytest.raises(AssertionError):
        assert_same_result(result, lb.LumoVex().inference(basis, targets))


def stopped_after_three(result, output, basis, targets):
    assert (result["n_iter"], result["status"]) == (3, 1)


def kept_the_bias(result, output, basis, targets):
    assert result["relevant_idx"][-1] == basis.shape[1]


def printed(result, output, basis, targets):
    assert output.startswith("Initial basis function(s): ")


def same_as_default(result, output, basis, targets):
    assert_same_result(result, lb.LumoVex().inference(basis, targets))


def raised(message):
    def check(result, output, basis, targets):
        assert (type(result), str(result)) == (ValueError, message)

    return check


@pytest.mark.parametrize(
    "name, value, check",
    [
        ("likelihood", lb.Bernoulli, has_no_noise_level),
        ("iterations", 3, stopped_after_three),
        ("use_bias", True, kept_the_bias),
        ("verbose", True, printed),
        ("prioritize_addition", True, differs_from_default),
        ("prioritize_deletion", False, differs_from_default),
        ("fixed_noise", True, raised("Error: noise_std must be set when fixed_noise is true")),
        ("noise_std", 0.05, differs_from_default),
        ("noise_std", -1.0, raised("Error: noise_std must be positive")),
        ("tolerance_window", 5, same_as_default),  # no tolerance, no early stop
        ("tolerance", -1.0, raised("tolerance must be finite and >= 0, got -1.0")),
        ("tolerance", float("nan"), raised("tolerance must be finite and >= 0, got nan")),
        ("tolerance_window", 0, raised("tolerance_window must be >= 1, got 0")),
    ],
)
def test_each_setting_has_its_position_and_its_effect(capfd, name, value, check):
    basis, targets = sinc_problem()
    if name == "likelihood":
        targets = (targets > 0.2).astype(np.float64)
    settings = dict(DEFAULTS, **{name: value})
    by_position = outcome(lambda: lb.LumoVex(*settings.values()).inference(basis, targets))
    positional_output = capfd.readouterr().out
    by_keyword = outcome(lambda: lb.LumoVex(**{name: value}).inference(basis, targets))
    assert capfd.readouterr().out == positional_output
    assert_same_outcome(by_position, by_keyword)
    check(by_position, positional_output, basis, targets)


def test_constructor_applies_pybind11_conversions():
    basis, targets = sinc_problem()
    assert_same_result(
        lb.LumoVex(noise_std=1).inference(basis, targets),
        lb.LumoVex(noise_std=1.0).inference(basis, targets),
    )
    assert_same_result(
        lb.LumoVex(iterations=np.int64(5)).inference(basis, targets),
        lb.LumoVex(iterations=5).inference(basis, targets),
    )
    for settings in [
        {"iterations": 1.5},
        {"iterations": "5"},
        {"iterations": 2**31},
        {"likelihood": 1},
        {"noise_std": "0.1"},
        {"unknown": 1},
    ]:
        with pytest.raises(TypeError, match="incompatible constructor arguments"):
            lb.LumoVex(**settings)


@pytest.mark.parametrize(
    "basis, message",
    [
        (np.ones(4), "basis must be 2D"),
        (np.array([["a"]]), "basis must be convertible to float64"),
        (np.array(1.0), "basis must be 2D"),
        (np.ones((4, 2, 1)), "basis must be 2D"),
    ],
)
def test_inference_rejects_bad_basis(basis, message):
    with pytest.raises(RuntimeError, match=message):
        lb.LumoVex().inference(basis, np.ones(4))


@pytest.mark.parametrize(
    "basis, targets, message",
    [
        (np.ones((4, 2)), np.ones((4, 1)), "targets must be 1D"),
        (np.ones((4, 2)), np.array(1.0), "targets must be 1D"),
        (np.ones((4, 2)), np.array(["a", "b", "c", "d"]), "targets must be convertible to float64"),
        # The basis is checked in full before the targets are looked at.
        (np.ones(4), np.array(["a"]), "basis must be 2D"),
        (np.array([["a"]]), np.ones((4, 1)), "basis must be convertible to float64"),
    ],
)
def test_inference_rejects_bad_targets_after_checking_the_basis(basis, targets, message):
    with pytest.raises(RuntimeError) as error:
        lb.LumoVex().inference(basis, targets)
    assert error.type is RuntimeError
    assert str(error.value) == message


@pytest.mark.parametrize(
    "call",
    [
        lambda engine, basis, targets: engine.inference(basis.tolist(), targets),
        lambda engine, basis, targets: engine.inference(basis, targets.tolist()),
        lambda engine, basis, targets: engine.inference(basis, arg1=targets),
        lambda engine, basis, targets: engine.inference(basis),
        lambda engine, basis, targets: engine.inference(basis, targets, targets),
    ],
    ids=["list basis", "list targets", "keyword arg1", "one array", "three arrays"],
)
def test_inference_takes_two_arrays_and_a_keyword_callback(call):
    basis, targets = sinc_problem()
    with pytest.raises(TypeError) as error:
        call(lb.LumoVex(), basis, targets)
    message = str(error.value)
    assert "incompatible function arguments" in message
    assert (
        "(self: _lumovex_bindings.LumoVex, basis: numpy.ndarray, "
        "targets: numpy.ndarray, *, callback: object = None) -> dict" in message
    )
    by_name = lb.LumoVex().inference(targets=targets, basis=basis)
    assert np.array_equal(by_name["mean"], lb.LumoVex().inference(basis, targets)["mean"])


@pytest.mark.parametrize("value", [-1, 3, 7])
def test_likelihood_refuses_values_outside_the_enumeration(value):
    with pytest.raises(ValueError, match=f"{value} is not a valid Likelihood"):
        lb.Likelihood(value)


class _Raises:
    """An element whose conversion to float raises the given exception."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


@pytest.mark.parametrize("error", [MemoryError, KeyboardInterrupt])
@pytest.mark.parametrize("which", ["basis", "targets"])
def test_memory_and_interrupt_errors_of_the_conversion_pass_through(error, which):
    basis, targets = sinc_problem()
    bad = np.array([_Raises(error)] * 3, dtype=object)
    args = {"basis": basis, "targets": targets}
    args[which] = bad.reshape(3, 1) if which == "basis" else bad
    with pytest.raises(error):
        lb.LumoVex().inference(args["basis"], args["targets"])


def test_numeric_arrays_of_any_dtype_are_cast_to_float64():
    rng = np.random.default_rng(2)
    counts = rng.integers(0, 6, size=(50, 12))
    response = counts[:, :3] @ [2, -1, 3] + rng.integers(-2, 3, size=50)
    bits = counts > 2
    labels = bits[:, 0] ^ (rng.random(50) < 0.1)
    cases = [
        (lb.Gaussian, counts, response),
        (lb.Gaussian, counts.astype(np.int32), response.astype(np.int8)),
        (lb.Gaussian, np.asfortranarray(counts.astype(np.uint8)), response),
        (lb.Gaussian, counts.astype(np.float32), response.astype(np.float32)),
        (lb.Bernoulli, bits, labels),
        (lb.Bernoulli, np.asfortranarray(bits), labels.astype(np.int64)),
    ]
    for likelihood, basis, targets in cases:
        engine = lb.LumoVex(likelihood=likelihood, use_bias=True)
        expected = engine.inference(basis.astype(np.float64), targets.astype(np.float64))
        assert_same_result(engine.inference(basis, targets), expected)


def negative_strides(array):
    """The same values, read through negative strides."""
    return np.flip(np.ascontiguousarray(np.flip(array)))


@pytest.mark.parametrize(
    "make_basis, make_targets",
    [
        (np.asfortranarray, np.asarray),
        (lambda b: np.repeat(b, 2, axis=0)[::2], np.asarray),
        (lambda b: np.repeat(b, 3, axis=1)[:, 1::3], np.asarray),
        (lambda b: np.asfortranarray(np.repeat(b, 2, axis=0))[::2], np.asarray),
        (lambda b: np.asfortranarray(np.repeat(b, 2, axis=1))[:, ::2], np.asarray),
        (negative_strides, negative_strides),
        (np.asarray, lambda t: np.repeat(t, 3)[2::3]),
    ],
    ids=[
        "fortran",
        "row slice",
        "column slice",
        "fortran row slice",
        "fortran column slice",
        "negative strides",
        "targets slice",
    ],
)
@pytest.mark.parametrize("likelihood", [lb.Gaussian, lb.Bernoulli])
def test_memory_layout_does_not_change_the_result(make_basis, make_targets, likelihood):
    basis, targets = sinc_problem() if likelihood == lb.Gaussian else blobs_problem()
    # Kernel matrices are symmetric; tilting the columns makes a basis read
    # transposed give a different result.
    basis = basis + np.arange(basis.shape[1]) * 1e-3
    view_basis, view_targets = make_basis(basis), make_targets(targets)
    np.testing.assert_array_equal(view_basis, basis)
    np.testing.assert_array_equal(view_targets, targets)
    engine = lb.LumoVex(likelihood=likelihood, use_bias=True)
    assert_same_result(
        engine.inference(view_basis, view_targets),
        engine.inference(np.ascontiguousarray(basis), np.ascontiguousarray(targets)),
    )


@pytest.mark.parametrize("likelihood", [lb.Gaussian, lb.Bernoulli])
def test_result_dictionary_holds_fresh_arrays_of_fixed_types(likelihood):
    basis, targets = sinc_problem() if likelihood == lb.Gaussian else blobs_problem()
    engine = lb.LumoVex(likelihood=likelihood, use_bias=True)
    out = engine.inference(basis, targets)
    assert not hasattr(engine, "mean")  # results live only in the dictionary

    assert list(out) == RESULT_KEYS
    m = out["relevant_idx"].size
    assert m >= 3  # so that memory order is visible
    for key in ["mean", "alpha", "relevant_idx"]:
        assert out[key].shape == (m,)
    assert out["covariance"].shape == (m, m)
    assert out["covariance"].flags.f_contiguous and not out["covariance"].flags.c_contiguous
    assert out["relevant_idx"].dtype == np.int64
    for key in ["mean", "covariance", "alpha", "log_marginal_likelihood_trace"]:
        assert out[key].dtype == np.float64
    for key in ["mean", "covariance", "relevant_idx", "alpha", "log_marginal_likelihood_trace"]:
        assert out[key].flags.owndata and out[key].flags.writeable
    assert type(out["beta"]) is float
    assert np.isnan(out["beta"]) == (likelihood == lb.Bernoulli)
    assert type(out["n_iter"]) is int and type(out["status"]) is int
    assert out["log_marginal_likelihood_trace"].shape == (out["n_iter"],)


def test_result_arrays_are_copies_that_later_calls_do_not_share():
    basis, targets = sinc_problem()
    engine = lb.LumoVex(use_bias=True)
    first = engine.inference(basis, targets)
    snapshot = copy.deepcopy(first)
    for key in RESULT_KEYS:
        if isinstance(first[key], np.ndarray):
            first[key][...] = -1
    second = engine.inference(basis, targets)
    assert_same_result(second, snapshot)
    for key in RESULT_KEYS:
        if isinstance(second[key], np.ndarray):
            assert not np.shares_memory(first[key], second[key])
    second["mean"][0] = 123.0
    assert_same_result(engine.inference(basis, targets), snapshot)


@pytest.mark.parametrize(
    "settings, shape, error, message",
    [
        (
            {"fixed_noise": True},
            None,
            ValueError,
            "^Error: noise_std must be set when fixed_noise is true$",
        ),
        ({"noise_std": 0.0}, None, ValueError, "^Error: noise_std must be positive$"),
        (
            {"noise_std": -0.5, "fixed_noise": True},
            None,
            ValueError,
            "^Error: noise_std must be positive$",
        ),
        (
            {"noise_std": 1e3},
            None,
            RuntimeError,
            "^Error: no relevant basis function at initialization$",
        ),
        ({}, "short targets", RuntimeError, "^matrix multiplication: incompatible"),
        ({"use_bias": True}, "long targets", RuntimeError, "^matrix multiplication: incompatible"),
        ({}, "no columns", RuntimeError, r"^index_max\(\): object has no elements$"),
        ({"iterations": -1}, None, RuntimeError, "size"),
    ],
)
def test_engine_failures_become_python_exceptions(settings, shape, error, message):
    basis, targets = sinc_problem()
    if shape == "short targets":
        targets = targets[:-1]
    elif shape == "long targets":
        targets = np.append(targets, 0.0)
    elif shape == "no columns":
        basis = basis[:, :0]
    with pytest.raises(error, match=message) as raised:
        lb.LumoVex(**settings).inference(basis, targets)
    assert raised.type is error


def test_engine_is_usable_after_a_failed_call():
    basis, targets = sinc_problem()
    engine = lb.LumoVex(use_bias=True)
    with pytest.raises(RuntimeError):
        engine.inference(basis, targets[:-1])  # fails before any result exists
    good = engine.inference(basis, targets)
    snapshot = copy.deepcopy(good)
    failures = [
        (lambda: engine.inference(basis, targets[:50]), RuntimeError),
        (lambda: engine.inference(basis[0], targets), RuntimeError),
        (lambda: engine.inference(basis, np.array(["x"] * 100)), RuntimeError),
        (lambda: engine.inference(basis.tolist(), targets), TypeError),
    ]
    for call, error in failures:
        with pytest.raises(error):
            call()
    assert_same_result(good, snapshot)
    assert_same_result(engine.inference(basis, targets), snapshot)
    assert_same_result(lb.LumoVex(use_bias=True).inference(basis, targets), snapshot)


def statistics_of(basis, targets):
    return {
        "gram": basis.T @ basis,
        "basis_targets": basis.T @ targets,
        "targets_sum_squares": float(targets @ targets),
        "targets_sum": float(targets.sum()),
        "n_samples": basis.shape[0],
        "basis_sums": basis.sum(axis=0),
    }


@pytest.mark.parametrize("settings", [{"use_bias": True}, {"noise_std": 0.1, "fixed_noise": True}])
def test_inference_from_statistics_returns_the_fit_of_inference(settings):
    basis, targets = sinc_problem()
    engine = lb.LumoVex(**settings)
    direct = engine.inference(basis, targets)
    reduced = engine.inference_from_statistics(**statistics_of(basis, targets))
    assert list(reduced) == RESULT_KEYS
    assert reduced["relevant_idx"].dtype == np.int64
    assert reduced["covariance"].flags.f_contiguous
    np.testing.assert_array_equal(reduced["relevant_idx"], direct["relevant_idx"])
    assert (reduced["n_iter"], reduced["status"]) == (direct["n_iter"], direct["status"])
    # The square root of the Gram matrix reproduces it to rounding; the
    # ill-conditioned kernel basis amplifies that to well below 1e-6.
    for key in ("mean", "covariance", "alpha", "beta", "log_marginal_likelihood_trace"):
        np.testing.assert_allclose(reduced[key], direct[key], rtol=1e-6, err_msg=key)


@pytest.mark.parametrize(
    "engine, change, error, message",
    [
        (lb.LumoVex(likelihood=lb.Bernoulli), {}, ValueError, "only a Gaussian fit"),
        (lb.LumoVex(), {"gram": np.ones(3)}, RuntimeError, "gram must be 2D"),
        (
            lb.LumoVex(),
            {"basis_targets": np.ones((3, 1))},
            RuntimeError,
            "basis_targets must be 1D",
        ),
        (lb.LumoVex(use_bias=True), {"basis_sums": None}, ValueError, "basis_sums needs one entry"),
        *[
            (lb.LumoVex(), {"n_samples": value}, ValueError, "n_samples must be positive")
            for value in (0, -1, np.nan, np.inf)
        ],
        (lb.LumoVex(), {"n_samples": "20"}, TypeError, "incompatible function arguments"),
    ],
)
def test_inference_from_statistics_rejects_unusable_statistics(engine, change, error, message):
    basis, targets = sinc_problem()
    with pytest.raises(error, match=message):
        engine.inference_from_statistics(**{**statistics_of(basis, targets), **change})


def _flip_smallest_eigenvalue(gram):
    """gram with its smallest eigenvalue made negative: every 2 x 2 minor
    still looks like a Gram matrix's, only a factorisation tells."""
    values, vectors = np.linalg.eigh(gram)
    values[0] = -0.5 * values[1]
    return (vectors * values) @ vectors.T


def _spoil(entry, value):
    def spoil(statistics):
        spoilt = statistics[entry[0]].copy()
        spoilt[entry[1:]] = value
        return {entry[0]: spoilt}

    return spoil


# Statistics that no n_samples rows can have, each with the argument the
# message must name. Before these checks, NaN, inf, a negative diagonal and
# an indefinite gram failed in the reduction's eigendecomposition with a
# warning on stderr, an asymmetric gram was symmetrised, and the others fitted
# a model (n_samples = 1 with the sums of 80 rows gave a negative beta).
@pytest.mark.parametrize(
    "spoil, message",
    [
        (_spoil(("gram", 3, 4), np.nan), r"gram\[3, 4\] is nan"),
        (_spoil(("gram", 2, 2), np.inf), r"gram\[2, 2\] is inf"),
        (_spoil(("basis_targets", 1), -np.inf), r"basis_targets\[1\] is -inf"),
        (lambda s: {"targets_sum": np.nan}, "targets_sum is nan"),
        (_spoil(("gram", 1, 1), -1.0), r"gram\[1, 1\] = -1 is negative"),
        (lambda s: {"gram": s["gram"] + np.triu(s["gram"], 1) * 1e-3}, "gram is not symmetric"),
        (lambda s: {"gram": _flip_smallest_eigenvalue(s["gram"])}, "not positive semi-definite"),
        (
            lambda s: {"targets_sum_squares": 0.5 * s["targets_sum_squares"]},
            "targets_sum_squares = .* is below",
        ),
        (lambda s: {"n_samples": 1}, "n_samples = 1"),
        (lambda s: {"basis_sums": 100 * s["basis_sums"]}, r"basis_sums\[0\] = .* too large"),
    ],
)
@pytest.mark.parametrize("use_bias", [False, True])
def test_inference_from_statistics_refuses_statistics_no_data_can_have(
    spoil, message, use_bias, capfd
):
    rng = np.random.default_rng(4)
    basis = rng.standard_normal((80, 12))
    targets = basis[:, :3] @ [1.0, -2.0, 0.5] + 0.1 * rng.standard_normal(80)
    targets -= targets.mean()  # so that only the rank can betray n_samples = 1
    statistics = statistics_of(basis, targets)
    if "basis_sums" in message and not use_bias:
        return  # read only with the bias
    with pytest.raises(ValueError, match=message):
        lb.LumoVex(use_bias=use_bias).inference_from_statistics(
            **{**statistics, **spoil(statistics)}
        )
    assert capfd.readouterr().err == ""


def test_inference_from_statistics_accepts_sums_over_row_blocks():
    """Sums round differently in each entry (gram symmetric only to rounding,
    targets in the basis' span, a nearly singular kernel gram): no false
    refusal, and a fit of the targets."""
    rng = np.random.default_rng(5)
    x = np.linspace(-5, 5, 300)
    basis = gaussian_basis(x[:, None], 3.0)
    targets = basis[:, [40, 150, 260]] @ [1.0, -0.5, 2.0]  # in the span exactly
    blocks = np.array_split(rng.permutation(300), 7)
    summed = {
        "gram": sum(basis[r].T @ basis[r] for r in blocks),
        "basis_targets": sum(basis[r].T @ targets[r] for r in blocks),
        "targets_sum_squares": sum(float(targets[r] @ targets[r]) for r in blocks),
        "targets_sum": sum(float(targets[r].sum()) for r in blocks),
        "n_samples": 300,
        "basis_sums": sum(basis[r].sum(axis=0) for r in blocks),
    }
    # BLAS keeps each block's product symmetric; other summations (another
    # library, another order per entry) round each entry on its own by an ulp
    # or two.
    summed["gram"] *= 1 + 4e-16 * rng.standard_normal(summed["gram"].shape)
    assert not np.array_equal(summed["gram"], summed["gram"].T)
    out = lb.LumoVex(use_bias=True).inference_from_statistics(**summed)
    # On a noise-free problem this ill-conditioned the course follows the last
    # bits (whole-array sums can end on another selection); either fits.
    with_bias = np.column_stack([basis, np.ones(len(basis))])
    fitted = with_bias[:, out["relevant_idx"]] @ out["mean"]
    assert np.abs(fitted - targets).max() < 1e-3 * np.abs(targets).max()


@pytest.mark.parametrize("verbose", [False, True])
def test_armadillo_warnings_only_with_verbose(verbose, capfd):
    # An all-zero basis makes the Bernoulli starting weights a singular
    # least-squares problem, which Armadillo solves approximately with a
    # warning on its error stream; it used to reach stderr without verbose.
    labels = (np.arange(20) % 2).astype(float)
    lb.LumoVex(likelihood=lb.Bernoulli, verbose=verbose).inference(np.zeros((20, 5)), labels)
    warned = "solve(): system is singular" in capfd.readouterr().err
    assert warned == verbose


def test_the_modules_docstrings_are_its_stubs():
    # Written once, in the stub; the build compiles them in. A stale build or
    # a hand-written docstring in the binding would show here.
    import ast
    import pathlib

    stub = pathlib.Path(__file__).parents[2] / "src" / "bindings" / "_lumovex_bindings.pyi"
    tree = ast.parse(stub.read_text())
    documented = {"": (lb, ast.get_docstring(tree))}
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            owner = getattr(lb, node.name)
            documented[node.name] = (owner, ast.get_docstring(node))
            for member in node.body:
                if isinstance(member, ast.FunctionDef) and ast.get_docstring(member):
                    documented[f"{node.name}.{member.name}"] = (
                        getattr(owner, member.name),
                        ast.get_docstring(member),
                    )
        elif isinstance(node, ast.FunctionDef):
            documented[node.name] = (getattr(lb, node.name), ast.get_docstring(node))
    assert {"", "LumoVex", "LumoVex.inference", "rbf_kernel"} <= documented.keys()
    for name, (obj, text) in documented.items():
        runtime = obj.__doc__
        if callable(obj) and not isinstance(obj, type):
            runtime = runtime.split("\n\n", 1)[1]  # after pybind11's signature line
        assert runtime.startswith(text), name
