"""Results readers of the log viewer: one per kind of results file."""
import errno
import os

from .base import BaseResultsParser
from .yaml import YamlResultParser

__all__ = ["VOSKeXMLResultParser", "YamlResultParser"]


class VOSKeXMLResultParser(BaseResultsParser):
    """Reader of XML results files; not available in this build."""

    def __init__(self, archive):
        path = os.path.join(str(archive.dir), "ResultsDetails.xml")
        if not os.path.exists(path):
            raise FileNotFoundError(
                errno.ENOENT, "no results file (results.yaml or ResultsDetails.xml) in the archive", path)
        raise NotImplementedError("reading XML results files (ResultsDetails.xml) is not supported yet")
