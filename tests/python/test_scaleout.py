"""Model selection spread over processes and a local Dask cluster, and fits on Dask
arrays chunked by rows, give the serial answer; also when a worker dies mid-fit."""

import copy
import logging
import os
import signal
import tracemalloc
from concurrent.futures import ThreadPoolExecutor

import joblib
import numpy as np
import pytest
from dask.distributed import Client, LocalCluster, get_task_stream
from sklearn.datasets import load_iris, make_classification, make_friedman1
from sklearn.exceptions import NotFittedError
from sklearn.model_selection import GridSearchCV, KFold
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils import check_random_state

import _lumovex_bindings as lb
import lumovex._dask
import lumovex._kernels
import lumovex._row_passes
import lumovex.estimators._engine_run
from conftest import RecordingEngine, assert_fixed_point, noisy_sinc
from lumovex import LumoVexClassifier, LumoVexRegressor
from lumovex.estimators._engine_run import Routes

GRID = {"lumovexregressor__gamma": [0.3, 3.0, 30.0], "lumovexregressor__use_bias": [True, False]}


def _search(n_jobs):
    model = make_pipeline(StandardScaler(), LumoVexRegressor())
    return GridSearchCV(model, GRID, cv=KFold(3, shuffle=True, random_state=0), n_jobs=n_jobs)


@pytest.fixture
def client():
    """A client of two single-threaded worker processes on the loopback interface.

    A fresh cluster per test, since one test kills a worker; it closes when
    the test ends, also on failure.
    """
    with (
        LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
            silence_logs=logging.ERROR,
        ) as cluster,
        Client(cluster, timeout="60s") as connected,
    ):
        connected.wait_for_workers(2, timeout=60)
        yield connected


def _within(seconds, function, *args):
    """function(*args), failing after seconds rather than hanging the test run.

    A stuck call is left to the cluster's closing, which makes it fail.
    """
    pool = ThreadPoolExecutor(1)
    try:
        return pool.submit(function, *args).result(timeout=seconds)
    finally:
        pool.shutdown(wait=False)


@pytest.fixture(scope="module")
def serial():
    return _search(None).fit(*noisy_sinc(90, seed=0))


def _assert_same_search(search, serial):
    assert search.best_params_ == serial.best_params_
    # Another process may run BLAS with another thread count, which can move
    # the last bits of a product; nothing else differs.
    np.testing.assert_allclose(
        search.cv_results_["mean_test_score"], serial.cv_results_["mean_test_score"], rtol=1e-10
    )


def test_serial_grid_search_prefers_a_sensible_width(serial):
    # On standardised inputs the sinc's wiggles need gamma of order 3; 0.3
    # underfits and 30 chases the noise. Noise of variance 0.01 on a signal
    # of variance about 0.08 caps R^2 near 0.89.
    assert serial.best_params_["lumovexregressor__gamma"] == 3.0
    assert serial.best_score_ > 0.8


def test_grid_search_across_processes_matches_serial(serial):
    _assert_same_search(_search(2).fit(*noisy_sinc(90, seed=0)), serial)


def test_grid_search_and_one_vs_rest_on_a_local_dask_cluster_match_serial(serial, client):
    X_iris, y_iris = load_iris(return_X_y=True)
    one_vs_rest = LumoVexClassifier().fit(X_iris, y_iris)
    with get_task_stream(client) as tasks, joblib.parallel_backend("dask"):
        search = _search(-1).fit(*noisy_sinc(90, seed=0))
        distributed = LumoVexClassifier(n_jobs=-1).fit(X_iris, y_iris)
        workers = set(client.scheduler_info()["workers"])
    # The fits really ran on the cluster, and on both workers.
    assert {task["worker"] for task in tasks.data} == workers and len(workers) == 2
    _assert_same_search(search, serial)
    np.testing.assert_allclose(distributed.coef_, one_vs_rest.coef_, rtol=1e-10)
    np.testing.assert_array_equal(distributed.support_, one_vs_rest.support_)


def test_dask_rows_fit_and_predict_on_a_local_cluster_match_numpy(client):
    import dask.array as da

    X, y = make_friedman1(n_samples=700, noise=1.0, random_state=0)
    settings = {"gamma": 1.2, "centers": 40, "random_state": 0, "max_iter": 300}
    local = LumoVexRegressor(**settings).fit(X, y)
    X_chunks, y_chunks = da.from_array(X, chunks=(90, 5)), da.from_array(y, chunks=150)
    with get_task_stream(client) as tasks:
        distributed = LumoVexRegressor(**settings).fit(X_chunks, y_chunks)
        mean, std = distributed.predict(X_chunks, return_std=True)
        assert isinstance(mean, da.Array) and mean.chunks == (X_chunks.chunks[0],)
        mean, std = mean.compute(), std.compute()
        workers = set(client.scheduler_info()["workers"])
    assert {task["worker"] for task in tasks.data} == workers and len(workers) == 2
    # The same centres, and the same statistics up to the order of their sums.
    np.testing.assert_array_equal(distributed.centers_, local.centers_)
    np.testing.assert_array_equal(distributed.support_, local.support_)
    for key in ("coef_", "intercept_", "alpha_", "beta_", "sigma_"):
        np.testing.assert_allclose(
            getattr(distributed, key), getattr(local, key), rtol=1e-8, err_msg=key
        )
    local_mean, local_std = local.predict(X, return_std=True)
    np.testing.assert_allclose(mean, local_mean, rtol=1e-8)
    np.testing.assert_allclose(std, local_std, rtol=1e-8)
    # Chunks keep their dtype, as in-memory inputs do, and score takes a Dask X.
    outputs = distributed.predict(X_chunks.astype(np.float32), return_std=True)
    expected = local.predict(X.astype(np.float32), return_std=True)
    for output, in_memory in zip(outputs, expected):
        assert output.dtype == in_memory.dtype == np.float32
        np.testing.assert_allclose(output.compute(), in_memory, rtol=1e-6)
    assert distributed.score(X_chunks, y) == pytest.approx(local.score(X, y), rel=1e-8)


def test_a_default_dask_fit_learns_the_scales_of_the_in_memory_fit():
    import dask.array as da

    X, y = make_friedman1(n_samples=400, noise=1.0, random_state=0)
    local, spread = LumoVexRegressor(random_state=0), LumoVexRegressor(random_state=0)
    local._routes = spread._routes = Routes(all_rows_centres=200, drawn_centres=40)
    local.fit(X, y)
    spread.fit(da.from_array(X, chunks=150), da.from_array(y, chunks=150))
    # The same sample of rows, gathered, gives the same widths and noise.
    np.testing.assert_array_equal(spread.gamma_, local.gamma_)
    # The statistics are summed by chunk, in another order, and equal only to
    # rounding, which can move a smooth-kernel selection (here 15 functions
    # against 17): the two fits must be equally good, not the same.
    X_test, y_test = make_friedman1(n_samples=2000, noise=1.0, random_state=1)
    assert abs(spread.score(X_test, y_test) - local.score(X_test, y_test)) < 0.005


def test_dask_fit_needs_centres():
    import dask.array as da

    X = da.zeros((100, 2), chunks=50)
    with pytest.raises(ValueError, match="a Dask X of 100 rows needs centers="):
        LumoVexRegressor().fit(X, da.zeros(100, chunks=50))


def test_a_worker_killed_during_the_statistics_pass_is_recovered(client, tmp_path):
    import dask.array as da

    X, y = make_friedman1(n_samples=700, noise=1.0, random_state=0)
    # Explicit centres and gamma: nothing reads X before the statistics pass.
    centers = X[np.random.default_rng(0).choice(700, 30, replace=False)]
    settings = {"gamma": 1.2, "centers": centers, "max_iter": 300}
    local = LumoVexRegressor(**settings).fit(X, y)
    marker, test_process = tmp_path / "killed", os.getpid()

    def rows_killing_their_worker_once(rows, block_id=None):
        # The first worker to load the fourth chunk writes its pid and dies
        # there, as if the machine had failed; the rerun finds the file.
        if block_id[0] != 3 or os.getpid() == test_process:
            return rows
        try:
            with open(marker, "x") as record:
                record.write(str(os.getpid()))
        except FileExistsError:
            return rows
        os.kill(os.getpid(), signal.SIGKILL)

    # The meta array spares Dask a trial call of the function in this process.
    X_chunks = da.from_array(X, chunks=(100, 5)).map_blocks(
        rows_killing_their_worker_once, meta=np.empty((0, 0))
    )
    pids_before = set(client.run(os.getpid).values())
    recovered = _within(
        120, LumoVexRegressor(**settings).fit, X_chunks, da.from_array(y, chunks=100)
    )
    client.wait_for_workers(2, timeout=60)
    pids_after = set(client.run(os.getpid).values())

    killed = int(marker.read_text())
    assert killed in pids_before and killed not in pids_after and len(pids_after) == 2
    np.testing.assert_array_equal(recovered.support_, local.support_)
    # Only the order of the statistics' sums differs from the fit in memory.
    for key in ("coef_", "intercept_", "alpha_", "beta_", "sigma_"):
        np.testing.assert_allclose(
            getattr(recovered, key), getattr(local, key), rtol=1e-8, err_msg=key
        )


def test_classifier_fit_and_predictions_on_dask_rows_match_numpy(client):
    import dask.array as da

    for n_classes in (2, 3):
        X, y = make_classification(
            n_samples=400, n_features=6, n_informative=4, n_classes=n_classes, random_state=0
        )
        labels = np.array(["ant", "bee", "cat"])[y]
        settings = {"centers": 50, "random_state": 0}
        local = LumoVexClassifier(**settings).fit(X, labels)
        X_chunks = da.from_array(X, chunks=(70, 3))
        with get_task_stream(client) as tasks:
            # Each pass summed chunk by chunk: the sums add in another order.
            gathered = LumoVexClassifier(**settings).fit(
                X_chunks, da.from_array(labels, chunks=100)
            )
            outputs = {
                method: getattr(local, method)(X_chunks)
                for method in ("predict", "predict_proba", "predict_log_proba", "decision_function")
            }
            computed = {method: output.compute() for method, output in outputs.items()}
            workers = set(client.scheduler_info()["workers"])
        assert {task["worker"] for task in tasks.data} == workers
        np.testing.assert_array_equal(gathered.support_, local.support_)
        np.testing.assert_allclose(gathered.coef_, local.coef_, rtol=1e-7)
        for method, output in outputs.items():
            expected = getattr(local, method)(X)
            assert isinstance(output, da.Array) and output.dtype == expected.dtype, method
            assert output.chunks[0] == X_chunks.chunks[0] and output.shape == expected.shape
            if method == "predict":
                np.testing.assert_array_equal(computed[method], expected)
            else:
                # The same code on the same rows; BLAS may round a product
                # over a chunk's rows in its last bits otherwise.
                np.testing.assert_allclose(computed[method], expected, rtol=1e-12, err_msg=method)


def _problem(n_classes):
    X, y = make_classification(
        n_samples=2400, n_features=6, n_informative=4, n_classes=n_classes, random_state=2
    )
    return X, np.array(["ant", "bee", "cat"])[y]


@pytest.mark.parametrize(
    "n_classes, settings",
    [
        (2, {"class_weight": {"bee": 3.0}, "gamma": 0.2}),
        (3, {"gamma": 0.2}),
    ],
)
def test_classifier_passes_on_dask_chunks_fit_the_in_memory_model(client, n_classes, settings):
    import dask.array as da

    X, labels = _problem(n_classes)
    settings = {"centers": 60, "random_state": 0, **settings}
    local = LumoVexClassifier(**settings).fit(X, labels)
    # An empty chunk among them adds nothing.
    X_chunks = da.from_array(X, chunks=((500, 0, 500, 1400), (6,)))
    passes = []
    original = lumovex._row_passes.DaskRows.__call__

    def counted(rows, request):
        sums = original(rows, request)
        passes.append(max(np.size(value) for value in sums.values()))
        return sums

    with (
        get_task_stream(client) as tasks,
        pytest.MonkeyPatch.context() as patch,
    ):
        patch.setattr(lumovex._row_passes.DaskRows, "__call__", counted)
        distributed = LumoVexClassifier(**settings).fit(X_chunks, da.from_array(labels, chunks=700))
        workers = set(client.scheduler_info()["workers"])
    assert {task["worker"] for task in tasks.data} == workers
    # Every pass came back as sums of at most K x K values, never rows.
    assert passes and max(passes) <= 61 * 61
    np.testing.assert_array_equal(distributed.centers_, local.centers_)
    np.testing.assert_array_equal(distributed.support_, local.support_)
    # The chunks' sums add up in another order than the rows' in memory.
    np.testing.assert_allclose(distributed.predict_proba(X), local.predict_proba(X), atol=1e-6)


def test_a_dask_fit_takes_the_subsample_stage_of_the_in_memory_fit(client, monkeypatch):
    import dask.array as da

    X, y = make_classification(n_samples=1600, n_features=5, random_state=3)
    settings = {"centers": 60, "random_state": 0, "gamma": 0.1}
    real = lb.LumoVex.inference_reweighted_rows
    # Chunk offsets that are no multiples of 16, and an empty chunk: the
    # subsample must still be rows 0, 16, 32, ... of the whole array.
    inputs = {
        "memory": (X, y),
        "dask": (da.from_array(X, chunks=((500, 0, 333, 767), (5,))), da.from_array(y, 400)),
    }
    fits, runs = {}, {}
    for name, data in inputs.items():
        runs[name] = []
        monkeypatch.setattr(
            lumovex.estimators._engine_run,
            "LumoVex",
            lambda recorded=runs[name], **kwargs: RecordingEngine(
                real, recorded, lb.LumoVex(**kwargs)
            ),
        )
        fits[name] = LumoVexClassifier(**settings)
        fits[name]._routes = Routes(subsample_min_rows=1000)
        fits[name].fit(*data)
    assert [rows.shape[0] for rows, _ in runs["dask"]] == [100, 1600]
    # The same rows in both first stages: the same course, up to the order
    # in which the chunks' sums are added.
    (_, memory_first), (_, dask_first) = runs["memory"][0], runs["dask"][0]
    np.testing.assert_array_equal(dask_first["relevant_idx"], memory_first["relevant_idx"])
    np.testing.assert_allclose(
        dask_first["log_marginal_likelihood_trace"],
        memory_first["log_marginal_likelihood_trace"],
        rtol=1e-10,
    )
    # The Dask fit's end is a fixed point of the full problem, as the
    # in-memory rows give it: a run started there changes nothing.
    rows, (_, second) = runs["memory"][1][0], runs["dask"][1]
    assert_fixed_point(rows, second)
    np.testing.assert_array_equal(fits["dask"].support_, fits["memory"].support_)
    np.testing.assert_array_equal(fits["dask"].n_iter_, [second["n_iter"]])
    np.testing.assert_allclose(
        fits["dask"].predict_proba(X), fits["memory"].predict_proba(X), atol=1e-6
    )


@pytest.mark.parametrize("random_state", [np.random.RandomState(7), None])
def test_dask_centres_are_the_in_memory_draw_made_on_a_worker(client, random_state):
    import dask.array as da

    # The draw permutes all n row numbers (16 MB here) to keep 5 of them:
    # that is a worker's job, not the client's.
    n = 2_000_000
    X = da.random.default_rng(0).standard_normal((n, 2), chunks=(500_000, -1))
    np.random.seed(3)  # the generator random_state=None draws from
    expected = copy.deepcopy(check_random_state(random_state))
    rows = np.sort(expected.choice(n, 5, replace=False))
    tracemalloc.start()
    try:
        centres = lumovex._dask.resolve_centers(X, 5, random_state)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    np.testing.assert_array_equal(centres, X[rows].compute())
    assert peak < 2 * n
    # The caller's generator moved on exactly as an in-memory draw moves it.
    np.testing.assert_array_equal(
        check_random_state(random_state).random_sample(4), expected.random_sample(4)
    )


def test_a_worker_killed_during_a_classifier_fit_is_recovered(client):
    import dask.array as da

    X, labels = _problem(2)
    settings = {"centers": 60, "random_state": 0, "gamma": 0.2}
    local = LumoVexClassifier(**settings).fit(X, labels)
    pids = list(client.run(os.getpid).values())
    passes = []
    original = lumovex._row_passes.DaskRows.__call__

    def killing_a_worker(rows, request):
        # A few Newton steps in, one worker dies as if its machine failed:
        # the rows it held are computed again from their source.
        passes.append(request["kind"])
        if len(passes) == 8:
            os.kill(pids[0], signal.SIGKILL)
        return original(rows, request)

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(lumovex._row_passes.DaskRows, "__call__", killing_a_worker)
        recovered = _within(
            120,
            LumoVexClassifier(**settings).fit,
            da.from_array(X, chunks=(500, 6)),
            da.from_array(labels, chunks=500),
        )
    client.wait_for_workers(2, timeout=60)
    assert len(passes) > 8 and pids[0] not in client.run(os.getpid).values()
    np.testing.assert_array_equal(recovered.support_, local.support_)
    np.testing.assert_allclose(recovered.predict_proba(X), local.predict_proba(X), atol=1e-6)


def _rows_never_computed(block):
    raise AssertionError("the rows were computed")


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda X: LumoVexClassifier().predict_proba(X), NotFittedError, "not fitted"),
        (lambda X: LumoVexRegressor().predict(X), NotFittedError, "not fitted"),
        (
            lambda X: LumoVexRegressor(centers=5).fit(
                X, np.zeros(X.shape[0]), sample_weight=np.ones(X.shape[0])
            ),
            ValueError,
            "sample_weight is not supported with a Dask X",
        ),
        # Weighted widths are not computed chunk by chunk.
        (
            lambda X: LumoVexClassifier(centers=5, class_weight="balanced").fit(
                X, np.arange(X.shape[0]) % 2
            ),
            ValueError,
            "class_weight needs a float gamma",
        ),
        # One candidate per row: 10^6 x 10^6 values, refused before gathering them.
        (
            lambda X: LumoVexClassifier().fit(X, np.arange(X.shape[0]) % 2),
            MemoryError,
            "1000000 x 1000000 .* pass centers=",
        ),
    ],
)
def test_dask_inputs_fail_before_any_rows_are_computed(call, error, message):
    import dask.array as da

    X = da.zeros((10**6, 3), chunks=(10**5, 3)).map_blocks(
        _rows_never_computed, meta=np.empty((0, 0))
    )
    with pytest.raises(error, match=message):
        call(X)


def _tiny_rows(n):
    rng = np.random.default_rng(6)
    return rng.uniform(1, 2, (n, 2)) * 1e-200, rng.standard_normal(n)


@pytest.mark.parametrize(
    "settings, X, y, message",
    [
        (dict(centers=3), np.zeros((0, 2)), np.zeros(0), "Found array with 0 sample"),
        (dict(centers=1), np.ones((1, 2)), np.ones(1), "Found array with 1 sample"),
        (dict(centers=3), np.ones((40, 2)), np.ones(39), "y must be 1D with one target per row"),
        (dict(centers=3), np.ones((40, 2)), np.array(["a"] * 40), "y must hold real numbers"),
        (
            dict(centers=3, gamma=1.0),
            np.random.default_rng(5).standard_normal((40, 2)),
            np.random.default_rng(5).standard_normal(40) * 1e300,
            "double precision.* rescale y",
        ),
        (dict(kernel="linear"), np.ones((40, 2)), np.ones(40), "compute X into memory"),
        (dict(centers=3, gamma="scale"), *_tiny_rows(40), "gamma='scale' is 1 / \\(n_features"),
    ],
)
def test_dask_fits_fail_as_clearly_as_in_memory_ones(settings, X, y, message):
    import dask.array as da

    chunks = (max(X.shape[0] // 2, 1), X.shape[1])
    with pytest.raises(ValueError, match=message) as raised:
        LumoVexRegressor(**settings).fit(da.from_array(X, chunks=chunks), y)
    if settings.get("kernel") == "linear":
        assert "centers=" not in str(raised.value)  # which this kernel refuses
    if "double precision" in message or "gamma=" in message:
        # The in-memory fit refuses the same data, by the same rule.
        with pytest.raises(ValueError, match=message):
            LumoVexRegressor(**settings).fit(X, y)
