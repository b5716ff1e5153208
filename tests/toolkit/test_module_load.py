"""A module whose initialisation fails reports that failure itself to the importer."""
import os
import subprocess
import sys


def test_load_failure_reaches_the_importer_unchanged():
    env = dict(os.environ, OMBIX_PROBE_FAIL_LOAD="1")
    code = (
        "try:\n"
        "    import ombix._toolkit_probe\n"
        "except FileNotFoundError as e:\n"
        "    print('FileNotFoundError', e.errno, e.filename)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout
    assert out.split() == ["FileNotFoundError", "2", "/dev/null"]
