"""Runs the runner: `PYTHON -I tools/runner [OPTIONS] PROJECT PYTHON` (see runner/options.py).

The interpreter runs this folder isolated: its parent (tools/) goes first on the path, so
that the package imports as `runner`.
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from runner.cli import main  # noqa: E402

sys.exit(main(sys.argv))
