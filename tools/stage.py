"""Mirror the pure-Python package tree into a build's staging directory.

Files are symlinked, so edits to Python sources show up without a rebuild;
links whose source has gone are removed.
"""
import os
import sys


def main(src_root, stage_root):
    for dirpath, dirnames, filenames in os.walk(src_root):
        dirnames[:] = [d for d in dirnames if d != "__pycache__"]
        rel = os.path.relpath(dirpath, src_root)
        target_dir = os.path.normpath(os.path.join(stage_root, rel))
        os.makedirs(target_dir, exist_ok=True)
        for name in filenames:
            if name.endswith((".pyc", ".so")):
                continue
            src = os.path.join(dirpath, name)
            dst = os.path.join(target_dir, name)
            if os.path.islink(dst) and os.readlink(dst) == src:
                continue
            if os.path.lexists(dst):
                os.remove(dst)
            os.symlink(src, dst)
    for dirpath, _, filenames in os.walk(stage_root):
        for name in filenames:
            dst = os.path.join(dirpath, name)
            if os.path.islink(dst) and not os.path.exists(dst):
                os.remove(dst)


if __name__ == "__main__":
    main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))
