import os

import numpy as np
import pytest

import morva
from conftest import example, fixture, same_files


@pytest.fixture
def formats():
    with morva.Renderer(fixture("formats_graph.json")) as r:
        yield r


def test_inputs_and_outputs_are_listed_with_their_names(formats):
    assert [(x.name, x.id, x.type) for x in formats.inputs] == [
        ("gain", 7, "float"), ("shift", 8, "vec2"), ("tint", 9, "vec4"), ("steps", 10, "int"), ("picture", 11, "image")]
    assert formats.inputs[2].value == (1.0, 0.5, 0.25, 1.0) and formats.inputs[3].value == 4
    # several outputs of one node are told apart by identifier, as the tool names their files
    assert [o.name for o in formats.outputs][:3] == ["ramp_1", "ramp_2", "ramp_3"]
    assert (formats.outputs[0].format, formats.outputs[0].width, formats.outputs[0].height) == ("rgba8", 64, 32)


# output, dtype, shape of level 0 (block formats: bytes of level 0)
DTYPES = [
    ("ramp_1", np.uint8, (32, 64, 4)), ("ramp_2", np.uint16, (32, 64, 4)), ("ramp_3", np.float16, (32, 64, 4)),
    ("ramp_4", np.float32, (32, 64, 4)), ("level_5", np.uint8, (32, 32, 1)), ("level_6", np.uint16, (32, 32, 1)),
    ("level_12", np.float16, (32, 32, 1)), ("level_13", np.float32, (32, 32, 1)),
    ("ramp_14", bytes, 16 * 8 * 8), ("level_15", bytes, 8 * 8 * 8),
]


def test_every_format_comes_in_its_natural_dtype_and_shape(formats):
    got = formats.render()
    for name, dtype, shape in DTYPES:
        a = got[name]
        if dtype is bytes:
            assert isinstance(a, bytes) and len(a) == shape, name
        else:
            assert a.dtype == dtype and a.shape == shape, name
    # the same picture at every depth: x across the red channel, R, G, B, A in that order
    f32 = got["ramp_4"]
    assert f32[0, 0, 3] == 1.0 and f32[0, 0, 2] == pytest.approx(0.25, abs=0.01)
    assert np.all(np.diff(f32[0, :, 0]) > 0)
    for name, scale in (("ramp_1", 255), ("ramp_2", 65535)):
        assert np.allclose(got[name] / scale, f32, atol=1.5 / scale), name
    assert np.allclose(got["ramp_3"].astype(np.float32), f32, atol=1e-3)
    assert np.allclose(got["level_12"].astype(np.float32), got["level_13"], atol=1e-3)


def test_mip_levels_halve_down_to_one_pixel(formats):
    levels = formats.render(["ramp_1", "ramp_14"], mipmaps=True)
    assert [a.shape for a in levels["ramp_1"]] == [(32 >> k or 1, 64 >> k, 4) for k in range(7)]
    # a level is the mean of the level above it
    a0, a1 = levels["ramp_1"][0].astype(float), levels["ramp_1"][1].astype(float)
    assert np.allclose(a1, a0.reshape(16, 2, 32, 2, 4).mean(axis=(1, 3)), atol=1.01)
    # BC1: 8 bytes a 4 x 4 block, sides rounded up to whole blocks
    assert [len(b) for b in levels["ramp_14"]] == [1024, 256, 64, 16, 8, 8, 8]


def test_inputs_are_set_by_name_identifier_and_index(formats):
    base = formats.render("ramp_4")["ramp_4"]
    for key in ("gain", 7, "7", "#0"):
        formats.set(key, 2.0)
        doubled = formats.render("ramp_4")["ramp_4"]
        assert not np.array_equal(doubled, base), key
        formats.set(gain=1)
        assert np.array_equal(formats.render("ramp_4")["ramp_4"], base), key
    formats.set(tint=(0.1, 0.2, 0.75, 0.5), steps=2, shift="0.25,0")
    a = formats.render("ramp_4")["ramp_4"]
    assert a[0, 0, 2] == pytest.approx(0.75, abs=0.01) and a[0, 0, 3] == pytest.approx(0.5, abs=0.01)
    assert sorted(set(np.round(a[:, 0, 1], 2).tolist())) == [0.0, 0.5]
    assert a[0, 0, 0] == pytest.approx(0.25, abs=0.02)


IMAGES = [  # array in, the bitmap node's RGBA8 result expected (the picture fitted to 32 x 32)
    (np.full((16, 16, 4), (200, 100, 50, 255), np.uint8), (200, 100, 50, 255)),
    (np.full((64, 8, 3), (10, 20, 30), np.uint8), (10, 20, 30, 255)),
    (np.full((32, 32), 128, np.uint8), (128, 128, 128, 255)),
    (np.full((16, 16, 4), (0.5, 0.25, 1.0, 1.0), np.float32), (128, 64, 255, 255)),
    (np.full((16, 16, 4), (0.5, 0.25, 1.0, 1.0), np.float16), (128, 64, 255, 255)),
    (np.full((16, 16, 4), (65535, 0, 32896, 65535), np.uint16), (255, 0, 128, 255)),
]


@pytest.mark.parametrize("picture,expected", IMAGES, ids=lambda v: getattr(v, "dtype", "") and f"{v.dtype}{v.shape}")
def test_images_from_arrays(formats, picture, expected):
    formats.set(picture=picture)
    got = formats.render("photo")["photo"]
    assert got.shape == (32, 32, 4)
    # inside the picture (its edges are filtered against the border)
    assert np.abs(got[8:24, 8:24].astype(int) - expected).max() <= 1


def test_an_image_from_a_file_and_from_its_pixels_render_alike(formats, cli, tmp_path):
    # the stock JPEG of an example, as the tool reads it, and the same pixels as an array
    path = example("images/hazard.jpg")
    if not os.path.exists(path):
        pytest.skip("no example picture")
    formats.set(picture=path)
    from_file = formats.render("photo")["photo"]
    formats.set(picture=morva.read_image(path))
    assert np.array_equal(formats.render("photo")["photo"], from_file)
    with open(path, "rb") as f:
        formats.set(picture=f.read())  # the JPEG stream itself, decoded by the engine
    decoded = formats.render("photo")["photo"].astype(int)
    assert np.abs(decoded - from_file).mean() < 1 and np.abs(decoded - from_file).max() <= 16
    formats.set(picture=path)
    formats.write(tmp_path / "py", ["photo"])
    cli("render", fixture("formats_graph.json"), "-o", tmp_path / "cli", "--image", f"picture={path}", "-q")
    assert (tmp_path / "py" / "photo.png").read_bytes() == (tmp_path / "cli" / "photo.png").read_bytes()


# (example, --set arguments, the same as keyword arguments)
SAME_AS_CLI = [
    ("wood.json", ["planks=9", "seed=12", "varnish=0.9,0.4,0.2,1"], {"planks": 9, "seed": 12, "varnish": (0.9, 0.4, 0.2, 1)}),
    ("marble.json", ["scale=3"], {"scale": 3}),  # a BC3 output with its whole chain: DDS
    ("brass_plaque.json", ["title=NORTH\\nGATE", "lettering_font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"],
     {"title": "NORTH\nGATE", "lettering_font": "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"}),
]


@pytest.mark.parametrize("graph,sets,values", SAME_AS_CLI, ids=[c[0] for c in SAME_AS_CLI])
def test_files_have_the_same_bytes_as_the_tool_writes(cli, tmp_path, graph, sets, values):
    if "lettering_font" in values and not os.path.exists(values["lettering_font"]):
        pytest.skip("DejaVu fonts are not installed")
    args = ["render", example(graph), "-o", tmp_path / "cli", "--size", "64x64", "-q"]
    for s in sets:
        args += ["--set", s]
    cli(*args)
    with morva.Renderer(example(graph), size=64, threads=2) as r:
        r.set(**values)
        written = r.write(tmp_path / "py")
    assert len(written) == len(os.listdir(tmp_path / "py"))
    same_files(tmp_path / "cli", tmp_path / "py")


def test_threads_budget_and_async_renders_give_the_same_pixels(tmp_path):
    package = morva.load(example("wood.json"), size=128)
    with morva.Renderer(package) as r:
        expected = r.render()
    with morva.Renderer(package, threads=1, memory_budget="1M") as r:
        futures = [r.render_async(["albedo", "height"]) for _ in range(3)]
        for f in futures:
            got = f.result(timeout=60)
            assert np.array_equal(got["albedo"], expected["albedo"])
            assert np.array_equal(got["height"], expected["height"])
        assert r.write_async(tmp_path, ["albedo"]).result(timeout=60) == [str(tmp_path / "albedo.png")]


def test_renderers_on_several_threads_render_at_the_same_time():
    import concurrent.futures
    package = morva.load(example("wood.json"), size=64)
    with morva.Renderer(package) as r:
        expected = {seed: r.render(["albedo"])["albedo"] for seed in range(4) if not r.set(seed=seed)}

    def one(seed):
        with morva.Renderer(package, threads=2) as r:
            r.set(seed=seed)
            return r.render(["albedo"])["albedo"]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        got = list(pool.map(one, range(4)))
    for seed in range(4):
        assert np.array_equal(got[seed], expected[seed]), seed


def test_a_package_file_loads_like_its_graph(tmp_path, formats):
    package = morva.load(fixture("formats_graph.json"))
    package.save(tmp_path / "g.mpk")
    with morva.Renderer(str(tmp_path / "g.mpk")) as r:
        # a package alone knows no names: inputs and outputs go by identifier
        assert [x.name for x in r.inputs] == ["7", "8", "9", "10", "11"]
        r.set(7, 3.0)
        formats.set(gain=3.0)
        assert np.array_equal(r.render(4)["4"], formats.render("ramp_4")["ramp_4"])


def test_failures_raise_with_the_engine_code_name_and_words(formats, tmp_path):
    bad = tmp_path / "bad.mpk"
    bad.write_bytes(b"\0" * 256)
    with pytest.raises(morva.EngineError) as e:
        morva.Renderer(str(bad))
    assert (e.value.code, e.value.name, e.value.call) == (2, "PackageBadMarker", "morvaHandleInit")
    assert "the file is not a package" in str(e.value)
    good = morva.load(fixture("formats_graph.json")).data
    with pytest.raises(morva.EngineError) as e:
        morva.Renderer(morva.Package(good[: len(good) // 2]))
    assert e.value.name == "PackageMalformed"

    (tmp_path / "broken.json").write_text('{"inputs": [], "nodes": [{"name": "a", "type": "nope"}], "outputs": []}')
    with pytest.raises(morva.CompileError, match="broken.json:1:"):
        morva.load(tmp_path / "broken.json")

    for key, value, words in [("nothere", 1, "no input named 'nothere'"), ("gain", "wide", "not a finite number"),
                              ("gain", float("nan"), "not a finite number"), ("shift", (1, 2, 3), "takes 2 numbers"),
                              ("steps", 1.5, "not a whole number"), ("steps", 1 << 40, "32-bit range"),
                              ("steps", True, "not a number"), ("picture", np.zeros((4, 4, 2), np.uint8), "channels"),
                              ("picture", np.zeros((4, 4), np.int64), "uint8, uint16"), ("picture", 3, "array")]:
        with pytest.raises(morva.InputError, match=words):
            formats.set(key, value)
    with pytest.raises(morva.InputError, match="no output"):
        formats.render("albedo")
    with pytest.raises(morva.InputError, match="threads"):
        morva.Renderer(morva.load(fixture("formats_graph.json")), threads=0)
    # after refused values the renderer still renders what it was given
    assert formats.render("ramp_4")["ramp_4"][0, 0, 3] == 1.0
    formats.close()
    with pytest.raises(morva.Error, match="closed"):
        formats.render()


def test_arrays_are_views_that_outlive_their_renderer():
    import gc
    with morva.Renderer(fixture("formats_graph.json")) as r:
        expected = r.render("ramp_1")["ramp_1"].astype(float)
        got = r.render(["ramp_1", "ramp_14"], mipmaps=True)
    gc.collect()
    # the engine's buffer stays while an array reads it, and goes back with the last of them
    level1 = got["ramp_1"][1]
    del got
    gc.collect()
    assert level1.shape == (16, 32, 4) and level1[0, 0, 3] == 255
    assert np.allclose(level1[0, 0], expected[:2, :2].mean(axis=(0, 1)), atol=1.01)
    del level1
    gc.collect()
    assert morva.api._Context.users == 0


def test_a_library_that_cannot_be_loaded_is_named(tmp_path):
    import subprocess
    import sys
    env = dict(os.environ, MORVA_LIBRARY=str(tmp_path / "missing.so"))
    done = subprocess.run([sys.executable, "-c", "import morva; morva.Renderer(morva.Package(bytes(64)))"], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode != 0
    assert "LibraryNotFound" in done.stderr and "MORVA_LIBRARY=" in done.stderr and "missing.so" in done.stderr
