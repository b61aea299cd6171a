"""Packages, renderers and the values of inputs."""

import concurrent.futures
import ctypes
import json
import math
import numbers
import os
import threading
import time
import weakref
from collections import namedtuple
from ctypes import byref, c_size_t, c_uint8, c_uint32, c_void_p

import numpy as np

from . import _native as N

__all__ = ["Error", "EngineError", "CompileError", "WriteError", "InputError", "LibraryNotFound", "Package",
           "Renderer", "Input", "Output", "load", "read_image", "INPUT_TYPES"]

LibraryNotFound = N.LibraryNotFound

INPUT_TYPES = ("float", "vec2", "vec3", "vec4", "int", "image", "text", "font", "ivec2", "ivec3", "ivec4")
_WORDS = {0: 1, 1: 2, 2: 3, 3: 4, 4: 1, 8: 2, 9: 3, 10: 4}
_MAX_DATA_FILE = 256 << 20      # fonts read for font inputs, as the tool bounds them
_MAX_PACKAGE_FILE = 1 << 30     # package files

Input = namedtuple("Input", "index id name type value")
Output = namedtuple("Output", "index id name format width height mipmaps")


class Error(Exception):
    """Base of every error of this package."""


class EngineError(Error):
    """An engine call returned a result code other than success."""

    def __init__(self, call, code):
        self.call, self.code = call, code
        self.name, self.meaning = N.CODES.get(code, (f"result {code}", "unknown failure"))
        super().__init__(f"{call}: {self.meaning} ({self.name}, {code})")


class CompileError(Error):
    """A graph file did not compile; the message holds the compiler's file:line:column lines."""


class WriteError(Error):
    """An output could not be written to a file."""


class InputError(Error, ValueError):
    """An input name that the graph lacks, or a value its input does not take."""


def _check(call, code):
    if code != 0:
        raise EngineError(call, code)


def _aligned_copy(data):
    """The bytes in a block at a 64-byte aligned address: (owner, address)."""
    n = max(len(data), 1)
    owner = ctypes.create_string_buffer(n + 64)
    address = (ctypes.addressof(owner) + 63) & ~63
    ctypes.memmove(address, data, len(data))
    return owner, address


def _read_bounded(path, limit, what):
    path = os.fspath(path)
    with open(path, "rb") as f:
        data = f.read(limit + 1)
    if len(data) > limit:
        raise InputError(f"{path}: the {what} is larger than {limit >> 20} MiB")
    return data


class Package:
    """A compiled graph: package bytes and, when it came from a graph file, the names of its inputs
    and outputs (a package alone only knows their identifiers)."""

    def __init__(self, data, inputs=None, outputs=None, path=None):
        self.data = bytes(data)
        self.input_ids = dict(inputs or {})      # name -> identifier
        self.output_names = dict(outputs or {})  # identifier -> (name, file stem)
        self.path = path

    @classmethod
    def compile(cls, path, size=None, preview=False, cpu="sse2"):
        """Compiles a graph file. size: (width, height) or one side for every node whose size is
        written as numbers; cpu: "sse2", "sse4.1" or "native"."""
        opts = N.CompileOptions()
        if size is not None:
            w, h = (size, size) if isinstance(size, numbers.Integral) else size
            opts.width, opts.height = int(w), int(h)
            if opts.width == 0 or opts.height == 0:
                raise InputError(f"size {w}x{h}: every side must be a power of two from 16 to 16384")
        opts.preview = 1 if preview else 0
        levels = {"sse2": 0, "sse4.1": 1, "native": 255}
        if cpu not in levels:
            raise InputError(f"cpu {cpu!r} is not one of sse2, sse4.1, native")
        opts.cpuLevel = levels[cpu]
        lib = N.tool()
        data, size_out, desc, err = c_void_p(), c_size_t(), c_void_p(), c_void_p()
        rc = lib.morvaToolCompileGraph(os.fsencode(path), byref(opts), byref(data), byref(size_out), byref(desc),
                                       byref(err))
        if rc != 0:
            raise CompileError(N.take_text(lib, err.value) or f"{path}: compilation failed")
        try:
            blob = ctypes.string_at(data.value, size_out.value)
        finally:
            lib.morvaToolFree(data.value)
        d = json.loads(N.take_text(lib, desc.value))
        return cls(blob, {i["name"]: i["id"] for i in d["inputs"]},
                   {o["id"]: (o["name"], o["stem"]) for o in d["outputs"]}, os.fspath(path))

    @classmethod
    def read(cls, path):
        """Reads a compiled package file (as `morva build` writes)."""
        return cls(_read_bounded(path, _MAX_PACKAGE_FILE, "package"), path=os.fspath(path))

    def __repr__(self):
        return f"<morva.Package {self.path or 'from bytes'}: {len(self.data)} bytes>"

    def save(self, path):
        with open(path, "wb") as f:
            f.write(self.data)


def load(path, size=None, preview=False, cpu="sse2"):
    """A graph file (.json, compiled) or a package file, as `morva render` takes either."""
    if os.fspath(path).lower().endswith(".json"):
        return Package.compile(path, size=size, preview=preview, cpu=cpu)
    if size is not None or preview:
        raise InputError(f"{path} is a compiled package: size and preview apply to graph files")
    return Package.read(path)


def read_image(path):
    """A PNG or JPEG file as an H x W x C array (uint8 or uint16), read as `morva render --image` reads it."""
    lib = N.tool()
    px, size, w, h, fmt, err = c_void_p(), c_size_t(), c_uint32(), c_uint32(), c_uint8(), c_void_p()
    if lib.morvaToolReadImage(os.fsencode(path), byref(px), byref(size), byref(w), byref(h), byref(fmt), byref(err)):
        raise InputError(N.take_text(lib, err.value) or f"{path}: cannot read the image")
    try:
        raw = ctypes.string_at(px.value, size.value)
    finally:
        lib.morvaToolFree(px.value)
    dtype, channels = {0: (np.uint8, 4), 12: (np.uint8, 1), 16: ("<u2", 4), 28: ("<u2", 1)}[fmt.value]
    return np.frombuffer(raw, dtype=dtype).reshape(h.value, w.value, channels).copy()


# Image inputs from arrays: (dtype kind and size, channels) -> host pixel format code.
_IMAGE_FORMATS = {("u", 1, 4): 0, ("u", 1, 3): 8, ("u", 1, 1): 12, ("u", 2, 4): 16, ("u", 2, 3): 24, ("u", 2, 1): 28,
                  ("f", 4, 4): 64, ("f", 4, 3): 72, ("f", 4, 1): 76, ("f", 2, 4): 80, ("f", 2, 3): 88, ("f", 2, 1): 92}


class _Context:
    """The process's engine context, shared by its renderers and released with the last of them.

    A context renders one of its handles at a time: renders, and the making and freeing of handles,
    which change the context's list of them, take turns under `turn` (pushing inputs and requests,
    taking and giving back results need no turn)."""
    lock = threading.Lock()
    turn = threading.RLock()
    ctx = None
    users = 0

    @classmethod
    def acquire(cls):
        with cls.lock:
            if cls.ctx is None:
                lib = N.engine()
                ctx = c_void_p()
                _check("morvaContextInit", lib.morvaContextInit(byref(ctx)))
                cls.ctx = ctx.value
            cls.users += 1
            return cls.ctx

    @classmethod
    def release(cls):
        with cls.lock:
            cls.users -= 1
            if cls.users == 0 and cls.ctx is not None:
                N.engine().morvaContextRelease(cls.ctx)
                cls.ctx = None


def _parse_bytes(value):
    if value is None:
        return 0
    if isinstance(value, numbers.Integral) and not isinstance(value, bool):
        if value < 0:
            raise InputError(f"memory budget {value} is negative")
        return int(value)
    text = str(value).strip()
    shift = {"K": 10, "M": 20, "G": 30}.get(text[-1:].upper(), 0)
    digits = text[:-1] if shift else text
    if not digits.isdigit():
        raise InputError(f"'{value}' is not a byte count (e.g. 268435456, 256M, 2G)")
    return int(digits) << shift


class Renderer:
    """One package loaded into the engine: inputs set by name, outputs rendered into arrays or files.

    threads: engine workers this renderer uses (1..64; default every one); memory_budget: image
    memory in bytes or "512M" (default unlimited). Calls on one renderer run one at a time; use
    render_async() for a future."""

    def __init__(self, package, threads=None, memory_budget=None, **compile_options):
        if not isinstance(package, Package):
            package = load(package, **compile_options)
        elif compile_options:
            raise InputError("compile options apply to a path, not to a loaded package")
        self.package = package
        self._lib = N.engine()
        self._lock = threading.RLock()
        self._handle = None
        self._executor = None
        self._values = {}      # input index -> objects its current value points into
        self._retired = []     # earlier values the queued commands may still read
        self.last_timings = {}
        hard = N.HardResources()
        if threads is not None:
            if isinstance(threads, bool) or not isinstance(threads, numbers.Integral) or not 1 <= threads <= 64:
                raise InputError(f"threads takes 1 to 64 workers, not {threads!r}")
            for i in range(int(threads), 68):
                hard.workerExcluded[i] = 1
        hard.imageMemoryBudget = _parse_bytes(memory_budget)
        self._owner, address = _aligned_copy(package.data)
        self._ctx = _Context.acquire()
        handle = c_void_p()
        try:
            with _Context.turn:
                code = self._lib.morvaHandleInit(byref(handle), self._ctx, address, len(package.data), byref(hard))
            _check("morvaHandleInit", code)
        except BaseException:
            _Context.release()
            raise
        self._handle = handle.value
        # the package bytes and the values set go only after the handle that reads them
        self._finalizer = weakref.finalize(self, Renderer._free, self._lib, self._handle, self._owner, self._values,
                                           self._retired)
        self._describe()

    @staticmethod
    def _free(lib, handle, *kept):
        with _Context.turn:
            lib.morvaHandleRelease(handle)
        _Context.release()

    def close(self):
        """Releases the handle (waits for a running render)."""
        if self._executor is not None:
            self._executor.shutdown(wait=True)
        with self._lock:
            if self._handle is not None:
                self._finalizer()
                self._handle = None
                self._values.clear()
                self._retired.clear()

    def __repr__(self):
        state = "closed" if self._handle is None else f"{len(self.inputs)} inputs, {len(self.outputs)} outputs"
        return f"<morva.Renderer {self.package.path or 'package'}: {state}>"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _h(self):
        if self._handle is None:
            raise Error("the renderer is closed")
        return self._handle

    def _describe(self):
        lib, h = self._lib, self._handle
        d = N.PackageDesc()
        _check("morvaHandleGetDesc", lib.morvaHandleGetDesc(h, byref(d)))
        names_by_id = {v: k for k, v in self.package.input_ids.items()}
        self.inputs = []
        for i in range(d.inputCount):
            x = N.InputDesc()
            _check("morvaHandleGetInputDesc", lib.morvaHandleGetInputDesc(h, i, byref(x)))
            value = None
            if x.inputType in _WORDS and x.currentValue:
                n = _WORDS[x.inputType]
                kind = ctypes.c_float if x.inputType <= 3 else ctypes.c_int32
                raw = (kind * n).from_address(x.currentValue)
                value = raw[0] if n == 1 else tuple(raw)
            name = names_by_id.get(x.inputId, str(x.inputId))
            tname = INPUT_TYPES[x.inputType] if x.inputType < len(INPUT_TYPES) else f"type {x.inputType}"
            self.inputs.append(Input(i, x.inputId, name, tname, value))
        self.outputs, stems = [], []
        for i in range(d.outputCount):
            o = N.OutputDesc()
            _check("morvaHandleGetOutputDesc", lib.morvaHandleGetOutputDesc(h, i, byref(o)))
            name, stem = self.package.output_names.get(o.outputId, (str(o.outputId), str(o.outputId)))
            # two names may come out alike once cleaned; the identifier keeps the files apart (as the tool does)
            for used in list(stems):
                if used == stem:
                    stem = f"{stem}_{o.outputId}"
            stems.append(stem)
            self.outputs.append(Output(i, o.outputId, stem, N.host_format(o.outputFormat)[0], o.width, o.height,
                                       o.mipmapCount))

    # ---- inputs ----

    def _input(self, key):
        if isinstance(key, Input):
            return self.inputs[key.index]
        if isinstance(key, str):
            for x in self.inputs:
                if x.name == key:
                    return x
            if key.startswith("#") and key[1:].isdigit() and int(key[1:]) < len(self.inputs):
                return self.inputs[int(key[1:])]
            if key.isdigit():
                key = int(key)
            else:
                known = ", ".join(x.name for x in self.inputs) or "none"
                raise InputError(f"the graph has no input named '{key}' (inputs: {known})")
        if isinstance(key, numbers.Integral):
            for x in self.inputs:
                if x.id == key:
                    return x
            raise InputError(f"there is no input with identifier {key}")
        raise InputError(f"{key!r} does not name an input")

    def set(self, name=None, value=None, **values):
        """Sets inputs: set("planks", 8) or set(planks=8, varnish=(0.9, 0.5, 0.3, 1)). Inputs are named
        as in the graph file, or by identifier (17, "17") or index ("#2"). Values: numbers and
        sequences (or "1,2,3" text) for number and vector inputs, an H x W x C array (uint8, uint16,
        float16, float32; C 1, 3 or 4), a PNG/JPEG path or JPEG bytes for images, a str for text,
        a path, bytes or (path, face) for fonts."""
        items = list(values.items())
        if name is not None:
            items.insert(0, (name, value))
        with self._lock:
            h = self._h()
            for key, v in items:
                x = self._input(key)
                type_code = INPUT_TYPES.index(x.type) if x.type in INPUT_TYPES else 99
                pointer, keep = _encode(x, type_code, v)
                code = self._lib.morvaHandlePushSetInput(h, 0, x.index, type_code, pointer, None)
                if code != 0 and not (type_code == 7 and code == 34):
                    raise EngineError("morvaHandlePushSetInput", code)
                if x.index in self._values:
                    self._retired.append(self._values[x.index])
                self._values[x.index] = keep
                if code != 0:  # a font the engine could not register: the command is queued all the same
                    raise EngineError("morvaHandlePushSetInput", code)

    # ---- outputs ----

    def _output_indices(self, outputs):
        if outputs is None:
            return [o.index for o in self.outputs]
        if isinstance(outputs, (str, numbers.Integral, Output)):
            outputs = [outputs]
        picked = []
        for key in outputs:
            found = None
            for o in self.outputs:
                if (isinstance(key, Output) and o.index == key.index) or (isinstance(key, str) and o.name == key) or \
                        (isinstance(key, numbers.Integral) and o.id == key):
                    found = o
            if found is None:
                known = ", ".join(o.name for o in self.outputs)
                raise InputError(f"there is no output {key!r} (outputs: {known})")
            if found.index not in picked:
                picked.append(found.index)
        if not picked:
            raise InputError("no outputs were asked for")
        return picked

    def _render(self, indices):
        """Requests the outputs, renders on this thread and takes every result: _Results, whose
        buffers the caller gives back. After a failure every result taken is given back."""
        lib = self._lib
        with self._lock:
            h = self._h()
            arr = (c_uint32 * len(indices))(*indices)
            _check("morvaHandlePushOutputs", lib.morvaHandlePushOutputs(h, 0, arr, len(indices), None))
            started = time.perf_counter()
            with _Context.turn:
                code = lib.morvaHandleStart(h, 0)
            _check("morvaHandleStart", code)
            rendered = time.perf_counter()
            self._retired.clear()
            results = _Results(self, lib, self._ctx)
            failure = None
            for i in indices:
                r = N.OutputResult()
                code = lib.morvaHandleGetOutputs(h, 0, i, 1, byref(r))
                if code != 0:
                    failure = failure or EngineError("morvaHandleGetOutputs", code)
                    continue
                results.items.append((i, r))
            # seconds in the engine's render loop
            self.last_timings = {"render": rendered - started}
            if failure is not None:
                results.release()
                raise failure
            return results

    def _timed(self, results, work):
        t = time.perf_counter()
        try:
            return work(results)
        finally:
            results.release()
            # and taking the results after it (copies or files)
            self.last_timings["take"] = time.perf_counter() - t

    def render(self, outputs=None, mipmaps=False):
        """Renders outputs (names, identifiers; None for all) into {name: array}: H x W x C arrays of
        uint8, uint16, float16 or float32 as the output's format has them, channels R, G, B, A;
        block-compressed outputs as bytes. mipmaps=True gives a list of every level instead."""
        results = self._render(self._output_indices(outputs))
        return self._timed(results, lambda r: r.arrays(mipmaps))

    def write(self, directory, outputs=None, kind="auto", all_levels=False, png_compression=1):
        """Renders outputs into files in `directory` as `morva render` writes them (PNG for 8- and
        16-bit, EXR for half and float, DDS for block formats, or `kind`; several files at once);
        the paths written."""
        if kind not in ("auto", "png", "exr", "dds"):
            raise InputError(f"file kind {kind!r} is not auto, png, exr or dds")
        if isinstance(png_compression, bool) or png_compression not in range(10):
            raise InputError(f"PNG compression {png_compression!r} is not 0..9")
        results = self._render(self._output_indices(outputs))
        return self._timed(results, lambda r: r.write(directory, kind, all_levels, png_compression))

    def _submit(self, fn, *args, **kw):
        with self._lock:
            self._h()
            if self._executor is None:
                self._executor = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="morva-render")
            return self._executor.submit(fn, *args, **kw)

    def render_async(self, outputs=None, mipmaps=False):
        """render() on a thread of this renderer: a concurrent.futures.Future of its result."""
        return self._submit(self.render, outputs, mipmaps)

    def write_async(self, directory, outputs=None, **kw):
        """write() on a thread of this renderer: a Future of the paths written."""
        return self._submit(self.write, directory, outputs, **kw)


_writers = None
_writers_lock = threading.Lock()


def _writer_pool():
    """Threads that write files (the tool library's writers run without the interpreter's lock)."""
    global _writers
    with _writers_lock:
        if _writers is None:
            _writers = concurrent.futures.ThreadPoolExecutor(min(8, os.cpu_count() or 1),
                                                             thread_name_prefix="morva-write")
        return _writers


class _Results:
    """Results taken from a handle; their buffers go back to the engine with release()."""

    def __init__(self, renderer, lib, ctx):
        self.renderer, self.lib = renderer, lib
        self.ctx = _Context.acquire()  # kept while buffers are held, even past the renderer's close
        self.items = []
        self._lock = threading.Lock()
        self._held = True

    def release(self):
        with self._lock:
            items, self.items = self.items, []
            held, self._held = self._held, False
        for _, r in items:
            self.lib.morvaContextTextureRelease(self.ctx, byref(r))
        if held:
            _Context.release()

    def arrays(self, mipmaps):
        """{name: arrays}; arrays that are views take their buffers along, the rest stay here."""
        got, kept = {}, []
        with self._lock:
            pending, self.items = self.items, []
        try:
            while pending:
                i, r = pending[0]
                value, owned = _arrays(r, mipmaps, self.lib)
                pending.pop(0)
                got[self.renderer.outputs[i].name] = value
                if not owned:
                    kept.append((i, r))
        finally:
            with self._lock:
                self.items.extend(kept + pending)
        return got

    def write(self, directory, kind, all_levels, png_compression):
        tool = N.tool()
        os.makedirs(directory, exist_ok=True)

        def one(item):
            i, r = item
            stem = os.path.join(os.fspath(directory), self.renderer.outputs[i].name)
            paths, err = c_void_p(), c_void_p()
            if tool.morvaToolWriteOutput(os.fsencode(stem), byref(r), kind.encode(), 1 if all_levels else 0,
                                         int(png_compression), byref(paths), byref(err)):
                raise WriteError(N.take_text(tool, err.value))
            return [p for p in N.take_text(tool, paths.value).split("\n") if p]
        if len(self.items) == 1:
            return one(self.items[0])
        written = []
        for paths in _writer_pool().map(one, list(self.items)):
            written.extend(paths)
        return written


class _Buffer:
    """One output's buffer, given back to the engine when the last array reading it is gone (the
    arrays are views of it, not copies). It keeps the process's context alive until then."""

    def __init__(self, lib, result):
        self.lib, self.result = lib, result
        self.ctx = _Context.acquire()

    def __del__(self):
        try:
            self.lib.morvaContextTextureRelease(self.ctx, byref(self.result))
            _Context.release()
        except Exception:
            pass  # the interpreter is shutting down


def _arrays(r, mipmaps, lib=None):
    """Level 0, or every level, of a result as arrays. With `lib` the arrays are views that own the
    buffer (None: the caller keeps it, and gets copies); the answer is (arrays, owned)."""
    fmt = N.host_format(r.outputFormat)
    _, sample, channels, _ = fmt
    levels = r.mipmapCount or 1
    layouts = N.level_layouts(fmt, r.width, r.height, levels)
    if not r.buffer or r.width == 0 or r.height == 0:
        raise EngineError("morvaHandleGetOutputs", 18)
    order = r.channelOrder
    reorder = channels == 4 and order not in (0, 0xE4)
    out = []
    if sample == "block":
        for (w, h, pitch, rows, offset) in layouts if mipmaps else layouts[:1]:
            out.append(ctypes.string_at(r.buffer + offset, pitch * rows))
        return (out if mipmaps else out[0]), False
    owned = lib is not None and not reorder
    _, _, _, _, last = layouts[-1]
    total = last + layouts[-1][2] * layouts[-1][3]
    block = (c_uint8 * total).from_address(r.buffer)
    raw = np.ctypeslib.as_array(block)
    dtype = {"u8": np.uint8, "u16": np.dtype("<u2"), "f16": np.dtype("<f2"), "f32": np.dtype("<f4")}[sample]
    for (w, h, pitch, rows, offset) in layouts if mipmaps else layouts[:1]:
        a = raw[offset:offset + pitch * rows].view(dtype).reshape(h, w, channels)
        if reorder:
            a = a[..., [(order >> (2 * c)) & 3 for c in range(4)]]  # a copy in R, G, B, A order
        elif not owned:
            a = a.copy()
        out.append(a)
    if owned:
        block._owner = _Buffer(lib, r)  # last: nothing after it can fail
    return (out if mipmaps else out[0]), owned


def _number(x, integer, what):
    if isinstance(x, (bool, np.bool_)) or not isinstance(x, (numbers.Real, np.number)):
        raise InputError(f"{what}: {x!r} is not a number")
    if integer:
        if isinstance(x, float) or isinstance(x, np.floating):
            if not math.isfinite(x) or not float(x).is_integer():
                raise InputError(f"{what}: {x!r} is not a whole number")
        v = int(x)
        if not -(1 << 31) <= v <= (1 << 32) - 1:
            raise InputError(f"{what}: {v} is not in the 32-bit range")
        return v & 0xFFFFFFFF
    v = float(x)
    if not math.isfinite(v) or abs(v) > 3.4028234663852886e38:
        raise InputError(f"{what}: {x!r} is not a finite number")
    return v


def _numbers_from_text(text, integer, what):
    out = []
    for part in text.split(","):
        p = part.strip()
        try:
            if integer and len(p.lstrip("+-")) > 1 and p.lstrip("+-")[0] == "0" and p.lstrip("+-")[1:].isdigit():
                out.append(int(p, 8))  # a leading 0 is octal, as on the tool's command line
            else:
                out.append(int(p, 0) if integer else float(p))
        except ValueError:
            raise InputError(f"{what}: '{p}' is not a {'whole' if integer else 'finite'} number") from None
    return out


def _encode(x, t, v):
    """(pointer, objects to keep alive) for a set-input of value v on input x of type code t."""
    what = f"input '{x.name}' ({x.type})"
    if t in _WORDS:
        n, integer = _WORDS[t], t >= 4
        if isinstance(v, str):
            v = _numbers_from_text(v, integer, what)
        elif isinstance(v, np.ndarray):
            v = v.reshape(-1).tolist()
        if n == 1 and not isinstance(v, (list, tuple)):
            v = [v]
        if not isinstance(v, (list, tuple)) or len(v) != n:
            given = len(v) if isinstance(v, (list, tuple)) else "something else"
            raise InputError(f"{what} takes {n} {'number' if n == 1 else 'numbers'}, {given!r} given")
        words = [_number(e, integer, what) for e in v]
        block = (c_uint32 * n)(*words) if integer else (ctypes.c_float * n)(*words)
        return ctypes.addressof(block), block
    if t == 5:
        return _encode_image(what, v)
    if t == 6:
        if not isinstance(v, str):
            raise InputError(f"{what} takes a str, not {type(v).__name__}")
        if "\0" in v:
            raise InputError(f"{what}: the text holds a NUL character")
        try:
            codes = [ord(c) for c in v.encode("utf-8").decode("utf-8")]
        except UnicodeError:
            raise InputError(f"{what}: the text is not valid Unicode") from None
        block = (c_uint32 * (len(codes) + 1))(*codes, 0)
        return ctypes.addressof(block), block
    if t == 7:
        face = 0
        if isinstance(v, tuple) and len(v) == 2:
            v, face = v
            face = _number(face, True, what)
        if isinstance(v, (bytes, bytearray, memoryview)):
            data = bytes(v)
        elif isinstance(v, (str, os.PathLike)):
            try:
                data = _read_bounded(v, _MAX_DATA_FILE, "font file")
            except OSError as e:
                raise InputError(f"{what}: {e}") from None
        else:
            raise InputError(f"{what} takes a font file path, bytes or (path, face)")
        if not data:
            raise InputError(f"{what}: the font file is empty")
        owner = ctypes.create_string_buffer(data, len(data))
        record = N.FontRecord(ctypes.addressof(owner), len(data), face)
        return ctypes.addressof(record), (owner, record)
    raise InputError(f"{what}: inputs of this type take no values from here")


def _encode_image(what, v):
    rec = N.ImageInput()
    rec.mipmapCount = 1
    if isinstance(v, (bytes, bytearray, memoryview)):
        data = bytes(v)
        if not data or len(data) > 0xFFFFFFFF:
            raise InputError(f"{what}: a JPEG stream of {len(data)} bytes")
        owner = ctypes.create_string_buffer(data, len(data))
        rec.data, rec.dataSize, rec.pixelFormat = ctypes.addressof(owner), len(data), 2
        return ctypes.addressof(rec), (owner, rec)
    if isinstance(v, (str, os.PathLike)):
        v = read_image(v)
    if not isinstance(v, np.ndarray):
        raise InputError(f"{what} takes an H x W x C array, a PNG/JPEG path or JPEG bytes, not {type(v).__name__}")
    a = v[:, :, None] if v.ndim == 2 else v
    if a.ndim != 3 or a.shape[0] == 0 or a.shape[1] == 0:
        raise InputError(f"{what}: an image array is H x W or H x W x C, not of shape {v.shape}")
    key = (a.dtype.kind, a.dtype.itemsize, a.shape[2])
    if key not in _IMAGE_FORMATS:
        raise InputError(f"{what}: images are uint8, uint16, float16 or float32 with 1, 3 or 4 channels, "
                         f"not {a.dtype} with {a.shape[2]}")
    if a.shape[0] > 65535 or a.shape[1] > 65535 or a.nbytes > 0xFFFFFFFF:
        raise InputError(f"{what}: an image of {a.shape[1]} x {a.shape[0]} is too large")
    a = np.ascontiguousarray(a, dtype=a.dtype.newbyteorder("<"))
    rec.data, rec.dataSize = a.ctypes.data, a.nbytes
    rec.width, rec.height, rec.pixelFormat = a.shape[1], a.shape[0], _IMAGE_FORMATS[key]
    return ctypes.addressof(rec), (a, rec)
