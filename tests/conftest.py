import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
