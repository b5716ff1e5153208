import logging
import warnings

import pytest


@pytest.fixture
def warnings_state():
    """Restore the interpreter's warnings settings that the module changes."""
    original = warnings.filters
    saved_filters = original[:]
    saved_hook = warnings.showwarning
    missing = object()
    saved_old = getattr(warnings, "_oldshowwarning", missing)
    try:
        yield warnings
    finally:
        original[:] = saved_filters
        warnings.filters = original  # the module replaces the list object
        warnings.showwarning = saved_hook
        if saved_old is missing:
            warnings.__dict__.pop("_oldshowwarning", None)
        else:
            warnings._oldshowwarning = saved_old
        warnings._filters_mutated()


@pytest.fixture
def warn_log(caplog):
    caplog.set_level(logging.WARNING, logger="warnings")
    return caplog
