"""The README's Python code blocks run as shown, in order, in a fresh
directory, and print what a reader would expect."""

import re
import subprocess
import sys
from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"


def python_blocks():
    return re.findall(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.DOTALL)


def test_readme_python_blocks_run(tmp_path):
    blocks = python_blocks()
    assert len(blocks) == 3
    outputs = []
    for block in blocks:
        proc = subprocess.run([sys.executable, "-c", block], cwd=tmp_path, capture_output=True, text=True,
                              timeout=120)
        assert proc.returncode == 0, f"{block}\n{proc.stderr}"
        outputs.append(proc.stdout.splitlines())
    facade, exporter, vectors = outputs
    assert facade[0] == "run-1 1 120"
    assert facade[1] == "['gpt-4o']"
    assert facade[2].startswith("[('plan', ")
    assert facade[3] == "404 trace not found"
    (line,) = exporter
    assert re.fullmatch(r"\[\('[0-9a-f]{32}', 2\)\]", line)
    assert vectors == ["2", "['step-0']", "['step-1', 'step-0']"]
