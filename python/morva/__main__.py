"""python3 -m morva batch MANIFEST GRAPH --out DIR ...  (the same as the morva-batch script)"""
import sys

from . import batch


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if not argv or argv[0] != "batch":
        print("usage: python3 -m morva batch MANIFEST GRAPH --out DIR [options]  (--help after batch for them)",
              file=sys.stderr)
        return 2
    return batch.main(argv[1:])


if __name__ == "__main__":
    sys.exit(main())
