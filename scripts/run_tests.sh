#!/usr/bin/env bash
# Every test, C++ and Python, from a fresh checkout: installs what is needed,
# builds the engine's GoogleTest suite and the Python package, runs both.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# From here python3, pip, cmake and ninja are those of the project's virtual environment.
source .venv/bin/activate

# The C++ must read exactly as clang-format writes it (style: .clang-format);
# clang-format -i on the same files fixes a failure.
(shopt -s globstar
 clang-format --dry-run --Werror src/**/*.[ch]pp include/**/*.hpp tests/cpp/*.[ch]pp benchmarks/*.cpp)

# The Python code as ruff lints and formats it (pyproject.toml); `ruff format .` fixes the layout.
python3 -m ruff check .
python3 -m ruff format --check .

python3 -m pip install --no-build-isolation --quiet --root-user-action=ignore .

cmake -S . -B build/cpp -G Ninja -DLUMOVEX_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release
cmake --build build/cpp
ctest --test-dir build/cpp --output-on-failure

# The same C++ tests and the raw-module property tests under AddressSanitizer,
# UndefinedBehaviorSanitizer and LeakSanitizer.
bash scripts/run_sanitizers.sh

# Lets scikit-learn's estimator checks exercise the array-API paths too.
export SCIPY_ARRAY_API=1
python3 -m pytest -q "$@"
