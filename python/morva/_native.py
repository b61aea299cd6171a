"""The C interfaces of the engine (morva/morva.h) and of the tool library (morva/morva_tool.h) as
ctypes declarations, and where the shared libraries are found."""

import ctypes
import os
import threading
from ctypes import POINTER, Structure, c_char_p, c_int, c_int32, c_size_t, c_uint8, c_uint16, c_uint32, c_uint64, c_void_p

ENGINE_NAMES = ("libmorva_sse2_blend.so.6", "libmorva_sse2_blend.so")
TOOL_NAMES = ("libmorva_tool.so.6", "libmorva_tool.so")


class LibraryNotFound(OSError):
    """The engine or tool library could not be loaded."""


class PackageDesc(Structure):
    _fields_ = [("outputCount", c_uint32), ("inputCount", c_uint32), ("formatNumber", c_uint16),
                ("formatVersion", c_uint8), ("unused", c_uint8 * 5)]


class OutputDesc(Structure):
    _fields_ = [("outputId", c_uint32), ("width", c_uint32), ("height", c_uint32), ("outputFormat", c_uint8),
                ("mipmapCount", c_uint8), ("pad", c_uint8 * 2), ("outputState", c_uint32)]


class InputDesc(Structure):
    _fields_ = [("inputId", c_uint32), ("inputType", c_uint32), ("currentValue", c_void_p)]


class ImageInput(Structure):
    _fields_ = [("data", c_void_p), ("dataSize", c_uint32), ("unused12", c_uint8), ("channelOrder", c_uint8),
                ("unused14", c_uint8 * 2), ("width", c_uint32), ("height", c_uint32), ("pixelFormat", c_uint8),
                ("mipmapCount", c_uint8), ("unused26", c_uint8 * 6)]


class OutputResult(Structure):
    _fields_ = [("buffer", c_void_p), ("width", c_uint16), ("height", c_uint16), ("outputFormat", c_uint8),
                ("channelOrder", c_uint8), ("mipmapCount", c_uint8), ("pad", c_uint8)]


class HardResources(Structure):
    _fields_ = [("unused0", c_uint8 * 4), ("workerExcluded", c_uint8 * 68), ("imageMemoryBudget", c_uint64),
                ("secondaryBudget", c_uint64), ("unused1", c_uint8 * 24)]


class FontRecord(Structure):
    _fields_ = [("file", c_void_p), ("length", c_uint32), ("face", c_uint32)]


class CompileOptions(Structure):
    _fields_ = [("width", c_uint32), ("height", c_uint32), ("preview", c_uint8), ("cpuLevel", c_uint8),
                ("pad", c_uint8 * 6)]


for _record, _size in ((PackageDesc, 16), (OutputDesc, 20), (InputDesc, 16), (ImageInput, 32), (OutputResult, 16),
                       (HardResources, 112), (FontRecord, 16), (CompileOptions, 16)):
    assert ctypes.sizeof(_record) == _size, _record.__name__

# Result codes: name and meaning, in the words the command-line tool uses.
CODES = {
    0: ("Success", "done"),
    1: ("IndexOutOfRange", "an input or output index is out of range"),
    2: ("PackageBadMarker", "the file is not a package (its first word is wrong)"),
    3: ("PackageBadVersion", "the package has a format version this engine does not read"),
    4: ("PackageBadFormat", "the package has a format number this engine does not read"),
    6: ("PackageMisaligned", "the package bytes are not 16-byte aligned"),
    7: ("InvalidContext", "the context is not valid"),
    9: ("InvalidHandle", "the handle is not valid"),
    10: ("HandleBusy", "the handle is rendering"),
    12: ("InputTypeMismatch", "the value's type differs from the input's type"),
    15: ("NoFreeContext", "all engine contexts of this process are in use"),
    16: ("InvalidArgument", "an argument is missing or out of range"),
    18: ("OutputNotReady", "the output was not delivered"),
    19: ("ProcessorUnsupported", "this processor lacks SSE2"),
    21: ("SyncPending", "a blocking stop or switch is already waiting"),
    22: ("NoOutputs", "the output list is empty"),
    23: ("OutputIdNotFound", "no output has this identifier"),
    24: ("ContextLost", "the context is lost"),
    25: ("NotImageInput", "the input is not an image input"),
    26: ("ImageInputUnbound", "no node reads the image input"),
    28: ("CacheRecordInvalid", "the cache-transfer record is invalid"),
    29: ("CacheRecordEmpty", "the cache-transfer record is empty"),
    30: ("ApiVersionUnsupported", "the interface version is not supported"),
    31: ("InvalidReserved", "a reserved argument is not 0 or -1"),
    32: ("PackagePlatformMismatch", "the package was made for another platform"),
    33: ("PackageTargetMismatch", "the package was made for another target, or its code needs instructions this processor lacks"),
    34: ("InputValueRejected", "the input rejected the value"),
    40: ("PackageMalformed", "the package is damaged or truncated"),
    41: ("OutOfMemory", "out of memory"),
}

# Host formats as delivered (bit 5 cleared): name, sample kind, channels, bytes per pixel or 4 x 4 block.
FORMATS = {
    0: ("rgba8", "u8", 4, 4), 1: ("bc1", "block", 4, 8), 5: ("bc2", "block", 4, 16), 9: ("bc2", "block", 4, 16),
    13: ("bc3", "block", 4, 16), 17: ("bc3", "block", 4, 16), 25: ("bc4", "block", 1, 8), 21: ("bc5", "block", 2, 16),
    12: ("l8", "u8", 1, 1), 28: ("l16", "u16", 1, 2), 92: ("l16f", "f16", 1, 2), 76: ("l32f", "f32", 1, 4),
    16: ("rgba16", "u16", 4, 8), 80: ("rgba16f", "f16", 4, 8), 64: ("rgba32f", "f32", 4, 16),
}


def host_format(code):
    """The format the engine delivers for a host format code (unknown codes come as rgba8)."""
    return FORMATS.get(code & ~0x20, FORMATS[0])


def level_layouts(fmt, width, height, levels):
    """(width, height, pitch, rows, offset) of each level, tightly packed, level 0 first."""
    _, sample, _, unit = fmt
    out, offset = [], 0
    for k in range(levels):
        w, h = max(width >> min(k, 31), 1), max(height >> min(k, 31), 1)
        across, rows = ((w + 3) // 4, (h + 3) // 4) if sample == "block" else (w, h)
        pitch = across * unit
        out.append((w, h, pitch, rows, offset))
        offset += pitch * rows
    return out


def _declare(lib, name, restype, *argtypes):
    f = getattr(lib, name)
    f.restype = restype
    f.argtypes = argtypes


def _declare_engine(lib):
    u32, ptr = c_uint32, c_void_p
    _declare(lib, "morvaContextInit", u32, POINTER(c_void_p))
    _declare(lib, "morvaContextRelease", u32, ptr)
    _declare(lib, "morvaContextTextureRelease", u32, ptr, POINTER(OutputResult))
    _declare(lib, "morvaHandleInit", u32, POINTER(c_void_p), ptr, ptr, c_size_t, POINTER(HardResources))
    _declare(lib, "morvaHandleRelease", u32, ptr)
    _declare(lib, "morvaHandleGetDesc", u32, ptr, POINTER(PackageDesc))
    _declare(lib, "morvaHandleGetOutputDesc", u32, ptr, u32, POINTER(OutputDesc))
    _declare(lib, "morvaHandleGetInputDesc", u32, ptr, u32, POINTER(InputDesc))
    _declare(lib, "morvaHandlePushOutputs", u32, ptr, u32, POINTER(c_uint32), u32, ptr)
    _declare(lib, "morvaHandlePushSetInput", u32, ptr, u32, u32, u32, ptr, ptr)
    _declare(lib, "morvaHandleStart", u32, ptr, u32)
    _declare(lib, "morvaHandleGetOutputs", u32, ptr, u32, u32, u32, POINTER(OutputResult))


def _declare_tool(lib):
    pp = POINTER(c_void_p)
    _declare(lib, "morvaToolCompileGraph", c_int, c_char_p, POINTER(CompileOptions), pp, POINTER(c_size_t), pp, pp)
    _declare(lib, "morvaToolWriteOutput", c_int, c_char_p, POINTER(OutputResult), c_char_p, c_int, c_int, pp, pp)
    _declare(lib, "morvaToolReadImage", c_int, c_char_p, pp, POINTER(c_size_t), POINTER(c_uint32),
             POINTER(c_uint32), POINTER(c_uint8), pp)
    _declare(lib, "morvaToolFree", None, c_void_p)


def _open(env, names, beside=()):
    """MORVA_LIBRARY-style variable first, then the folders in `beside`, then the system's path."""
    tried = []
    given = os.environ.get(env)
    if given:
        try:
            return ctypes.CDLL(given), given
        except OSError as e:
            raise LibraryNotFound(f"{env}={given}: {e}") from None
    for folder in beside:
        for n in names:
            p = os.path.join(folder, n)
            if os.path.exists(p):
                try:
                    return ctypes.CDLL(p), p
                except OSError as e:
                    tried.append(f"{p}: {e}")
    for n in names:
        try:
            return ctypes.CDLL(n), n
        except OSError as e:
            tried.append(f"{n}: {e}")
    raise LibraryNotFound(f"cannot load {names[-1]}; set {env} to its path (tried: " + "; ".join(tried) + ")")


_lock = threading.Lock()
_engine = None
_engine_path = None
_tool = None


def engine():
    global _engine, _engine_path
    with _lock:
        if _engine is None:
            lib, path = _open("MORVA_LIBRARY", ENGINE_NAMES, [os.path.dirname(os.path.abspath(__file__))])
            _declare_engine(lib)
            _engine, _engine_path = lib, os.path.abspath(path) if os.sep in path else path
        return _engine


def tool():
    global _tool
    engine()  # the tool library links the engine: the one loaded here is the one it uses
    with _lock:
        if _tool is None:
            beside = [os.path.dirname(os.path.abspath(__file__))]
            if os.path.isabs(_engine_path):
                beside.insert(0, os.path.dirname(_engine_path))
            lib, _ = _open("MORVA_TOOL_LIBRARY", TOOL_NAMES, beside)
            _declare_tool(lib)
            _tool = lib
        return _tool


def take_text(lib, p):
    """A string handed out by the tool library, freed."""
    if not p:
        return ""
    try:
        return ctypes.string_at(p).decode("utf-8", "replace")
    finally:
        lib.morvaToolFree(p)
