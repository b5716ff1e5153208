import os
import signal
import sys
import threading

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(autouse=True)
def default_interrupt():
    """Ctrl-C as a Python program has it by default (KeyboardInterrupt),
    whatever this process inherited: a test that signals itself or expects
    KeyboardInterrupt means that, also when pytest runs as a background job
    of a script (which ignores SIGINT).  Tests that need SIGINT otherwise
    set it themselves."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    before = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, before if before is not None else signal.default_int_handler)
