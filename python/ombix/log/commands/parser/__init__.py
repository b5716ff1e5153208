"""Results readers of the log viewer: one per kind of results file."""
from .xml import VOSKeXMLResultParser
from .yaml import YamlResultParser

__all__ = ["VOSKeXMLResultParser", "YamlResultParser"]
