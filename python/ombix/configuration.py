"""The framework's configuration store.

Values come from a YAML file named by OMBIX_CONFIG (if set), read once;
keys are dotted paths into it.  Tests and callers may also `set` values.
"""
import os

_values = None


def _load():
    global _values
    if _values is None:
        values = {}
        path = os.environ.get("OMBIX_CONFIG")
        if path and os.path.exists(path):
            import yaml

            with open(path, encoding="utf-8") as stream:
                values = yaml.safe_load(stream) or {}
        # Kept only once read whole: a file that fails to load fails every
        # read, rather than the first alone and then silently the defaults.
        _values = values
    return _values


def get(key, default=None):
    """The value configured at dotted `key`, or `default`."""
    node = _load()
    for part in key.split("."):
        if not isinstance(node, dict) or part not in node:
            return default
        node = node[part]
    return node


def set(key, value):  # noqa: A001 - mirrors get()
    """Configure dotted `key` for this process."""
    node = _load()
    parts = key.split(".")
    for part in parts[:-1]:
        node = node.setdefault(part, {})
    node[parts[-1]] = value


def reset():
    """Forget every configured value (the file is read again on next use)."""
    global _values
    _values = None
