"""Time helpers of the framework."""
import datetime


def get_time(timestamp=None):
    """The local date and time of `timestamp` (seconds since the epoch; now when None)."""
    if timestamp is None:
        return datetime.datetime.now()
    return datetime.datetime.fromtimestamp(timestamp)
