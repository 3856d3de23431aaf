#!/usr/bin/env bash
# The main job: installs what is needed, builds the package and runs the
# demonstration (figures go to figures/).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# From here python3, pip, cmake and ninja are those of the project's virtual environment.
source .venv/bin/activate
python3 -m pip install --no-build-isolation --quiet --root-user-action=ignore .
python3 examples/demo.py "$@"
