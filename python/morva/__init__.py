"""Morva from Python: compile graph files, set inputs by name, render outputs into numpy arrays or
into the files `morva render` writes, and render many variations on Dask (`python3 -m morva batch`).

    import morva
    with morva.Renderer("examples/wood.json", size=256) as r:
        r.set(planks=8, seed=4)
        albedo = r.render(["albedo"])["albedo"]      # 256 x 256 x 4 uint8
"""

from .api import (INPUT_TYPES, CompileError, EngineError, Error, Input, InputError, LibraryNotFound, Output, Package,
                  Renderer, WriteError, load, read_image)

__all__ = ["Error", "EngineError", "CompileError", "WriteError", "InputError", "LibraryNotFound", "Package",
           "Renderer", "Input", "Output", "load", "read_image", "INPUT_TYPES"]
__version__ = "6.1.0"
