import io
import json
import logging
import os

import pytest

from conftest import example, same_files
from morva import batch

distributed = pytest.importorskip("distributed")


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address="127.0.0.1:0",
                                       silence_logs=logging.ERROR)
    c = distributed.Client(cluster)
    yield c
    c.close()
    cluster.close()


def write_lines(path, entries):
    path.write_text("".join(json.dumps(e) + "\n" for e in entries))
    return path


def snapshot(folder):
    """Every file under folder with its size and modification time."""
    out = {}
    for d, _, files in os.walk(folder):
        for f in files:
            st = os.stat(os.path.join(d, f))
            out[os.path.join(d, f)] = (st.st_size, st.st_mtime_ns)
    return out


def test_fifty_variations_on_two_workers(client, cli, tmp_path):
    entries = [{"name": f"oak_{i:02d}", "inputs": {"seed": i, "planks": 4 + i % 5}} for i in range(50)]
    entries.insert(17, {"name": "bent", "inputs": {"planks": "wide"}})
    manifest = write_lines(tmp_path / "variations.jsonl", entries)
    out = tmp_path / "out"
    s = batch.render_batch(manifest, example("wood.json"), out, client=client, threads=1, size=(64, 64), chunk=5)
    assert (s["written"], s["skipped"], s["failed"]) == (50, 0, 1)
    assert s["failures"] == [{"name": "bent", "error": "input 'planks' (float): 'wide' is not a finite number"}]

    records = [json.loads(line) for line in (out / batch.LOG_NAME).read_text().splitlines()]
    written = {r["name"]: r for r in records if r.get("status") == "written"}
    assert len(written) == 50 and len({r["worker"] for r in written.values()}) == 2
    oak = written["oak_07"]
    assert oak["inputs"] == {"seed": 7, "planks": 6} and oak["files"][0] == "oak_07/albedo.png"
    assert set(oak["seconds"]) == {"set", "render", "write", "total"}
    assert records[-1]["summary"]["written"] == 50

    for name in ("oak_00", "oak_07", "oak_49"):
        e = next(e for e in entries if e["name"] == name)
        sets = [a for k, v in e["inputs"].items() for a in ("--set", f"{k}={v}")]
        (tmp_path / "cli").mkdir(exist_ok=True)
        cli("render", example("wood.json"), "-o", tmp_path / "cli" / name, "--size", "64x64", "-q", *sets)
        assert len(same_files(tmp_path / "cli" / name, out / name)) == 5

    # everything written is skipped: no file is touched, the record is not appended to
    good = write_lines(tmp_path / "good.jsonl", [e for e in entries if e["name"] != "bent"])
    before = snapshot(out)
    again = batch.render_batch(good, example("wood.json"), out, client=client, threads=1, size=(64, 64))
    assert (again["written"], again["skipped"], again["failed"]) == (0, 50, 0)
    assert snapshot(out) == before
    # a changed value is rendered again, and only that one
    entries[3]["inputs"]["seed"] = 99
    changed = write_lines(tmp_path / "changed.jsonl", [e for e in entries if e["name"] != "bent"])
    third = batch.render_batch(changed, example("wood.json"), out, client=client, threads=1, size=(64, 64))
    assert (third["written"], third["skipped"]) == (1, 49)


def test_inputs_a_variation_leaves_out_have_their_defaults(client, cli, tmp_path):
    # one task renders both in turn on one worker: the second must not keep the first one's seed
    manifest = write_lines(tmp_path / "m.jsonl", [{"name": "changed", "inputs": {"seed": 9, "rings": 3}},
                                                  {"name": "plain", "inputs": {}}])
    s = batch.render_batch(manifest, example("wood.json"), tmp_path / "out", client=client, size=(64, 64), chunk=2)
    assert s["written"] == 2
    cli("render", example("wood.json"), "-o", tmp_path / "cli", "--size", "64x64", "-q")
    same_files(tmp_path / "cli", tmp_path / "out" / "plain")


def test_a_csv_manifest_on_a_scheduler_by_address_with_outputs_chosen_by_name(client, cli, tmp_path):
    (tmp_path / "m.csv").write_text("name,seed,varnish\nred,5,\"0.9,0.2,0.1,1\"\nplain,,\n")
    # through the scheduler's address, as the command line gives it
    s = batch.render_batch(tmp_path / "m.csv", example("wood.json"), tmp_path / "out",
                           scheduler=client.scheduler.address, size=(64, 64), outputs=["albedo", "height"])
    assert (s["written"], s["failed"]) == (2, 0)
    cli("render", example("wood.json"), "-o", tmp_path / "cli", "--size", "64x64", "-q", "--set", "seed=5",
        "--set", "varnish=0.9,0.2,0.1,1")
    assert sorted(os.listdir(tmp_path / "out" / "red")) == ["albedo.png", "height.png"]
    for f in ("albedo.png", "height.png"):
        assert (tmp_path / "out" / "red" / f).read_bytes() == (tmp_path / "cli" / f).read_bytes()


def test_manifest_lines_that_cannot_be_variations_are_reported(tmp_path):
    (tmp_path / "m.jsonl").write_text("\n".join([
        '{"name": "ok", "inputs": {"seed": 1}}',
        '{"name": "../outside", "inputs": {}}',
        '{"name": ".hidden"}',
        '{"name": "ok", "inputs": {}}',
        '{"name": "x", "inputs": [1, 2]}',
        '{"inputs": {}}',
        '{"name": "cut", "inputs": {',
        '# a comment',
        '{"name": 7}',
    ]) + "\n")
    got = [(line, name, error is None) for line, name, _, error in batch.read_manifest(str(tmp_path / "m.jsonl"))]
    assert got == [(1, "ok", True), (2, "../outside", False), (3, ".hidden", False), (4, "ok", False),
                   (5, "x", False), (6, None, False), (7, None, False), (9, None, False)]
    (tmp_path / "m.csv").write_text("seed\n1\n")
    with pytest.raises(batch.ManifestError, match="name"):
        batch.read_manifest(str(tmp_path / "m.csv"))


def test_the_command_reports_failures_in_its_exit_code(tmp_path, capsys):
    manifest = write_lines(tmp_path / "m.jsonl", [{"name": "a", "inputs": {"seed": 2}}, {"name": "../b"}])
    code = batch.main([str(manifest), example("wood.json"), "--out", str(tmp_path / "out"), "--size", "32x32",
                       "--workers", "1", "--threads", "1", "--no-progress"])
    assert code == 1
    err = capsys.readouterr().err
    assert "1 written" in err and "1 failed" in err and "not a folder name" in err
    assert sorted(os.listdir(tmp_path / "out")) == ["a", batch.LOG_NAME]
    assert not (tmp_path / "b").exists()


def test_a_failing_variation_is_retried_then_reported_and_the_others_written(client, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / "blocked").write_text("a file where the variation's folder would go")
    manifest = write_lines(tmp_path / "m.jsonl", [{"name": n, "inputs": {"seed": i}}
                                                  for i, n in enumerate(["a", "blocked", "c"])])
    progress = io.StringIO()
    s = batch.render_batch(manifest, example("wood.json"), out, client=client, size=(32, 32), retries=2, chunk=3,
                           progress=True, stream=progress)
    assert (s["written"], s["failed"]) == (2, 1)
    records = {r["name"]: r for r in map(json.loads, (out / batch.LOG_NAME).read_text().splitlines()) if "name" in r}
    assert records["blocked"]["status"] == "failed" and records["blocked"]["attempts"] == 3
    assert "blocked" in records["blocked"]["error"]
    assert records["c"]["status"] == "written" and len(os.listdir(out / "c")) == 5
    # no half-written folder is left behind
    assert sorted(os.listdir(out)) == ["a", "blocked", "c", batch.LOG_NAME]
    assert "3/3 variations, 1 failed" in progress.getvalue()
