"""Batch rendering against one process, and what the Python binding adds to a render, in one run.

  /usr/bin/python3 bench/python_batch/batch_bench.py BUILD_DIR [--variations N] [--size S] [--out FILE]

1. The same variations of examples/wood.json (five outputs; PNG files, and DDS files, which hold the
   pixels as they are) rendered
   a. in this process by one renderer on every engine worker, one variation after the other, by the
      batch's own loop without Dask (files written on other threads while the next one renders), and
      once more into arrays without files: the engine alone;
   b. by `morva batch` on a local cluster of its default layout, started beforehand (and once with
      the cluster's start counted).
   The ratio is variations per second of (b) over (a).
2. Renders of the 1024 x 1024 wood into arrays through Renderer.render(): the time outside the
   engine's render loop (setting inputs, requests, taking results, the numpy copies), against the
   render loop's own time.
"""
import argparse
import json
import logging
import os
import shutil
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--variations", type=int, default=90)
    p.add_argument("--size", type=int, default=1024)
    p.add_argument("--renders", type=int, default=30)
    p.add_argument("--workers", type=int, help="batch processes (default the batch's own layout)")
    p.add_argument("--threads", type=int, help="engine workers in each (default the batch's own layout)")
    p.add_argument("--out", default=os.path.join(ROOT, "out", "bench", "python_batch.json"))
    a = p.parse_args()
    build = os.path.abspath(a.build)
    os.environ.setdefault("MORVA_LIBRARY", os.path.join(build, "libmorva_sse2_blend.so"))
    os.environ.setdefault("MORVA_TOOL_LIBRARY", os.path.join(build, "libmorva_tool.so"))
    sys.path.insert(0, os.path.join(ROOT, "python"))
    import numpy as np  # noqa: F401
    import distributed
    import morva
    from morva import batch

    graph = os.path.join(ROOT, "examples", "wood.json")
    size = None if a.size == 1024 else a.size
    variations = [{"name": f"v{i:03d}", "inputs": {"seed": i, "planks": 4 + i % 5, "rings": 5 + i % 4}}
                  for i in range(a.variations)]
    tmp = tempfile.mkdtemp(prefix="morva-bench-")
    results = {"variations": a.variations, "size": a.size, "cores": os.cpu_count()}
    try:
        manifest = os.path.join(tmp, "m.jsonl")
        with open(manifest, "w") as f:
            f.writelines(json.dumps(v) + "\n" for v in variations)
        package = morva.load(graph, size=size)

        # 1a: one process, every engine worker: the batch's own loop (files written on other threads
        # while the next variation renders), without Dask
        import hashlib
        digest = hashlib.sha256(package.data).hexdigest()
        todo = [(v["name"], v["inputs"]) for v in variations]

        def one_process(kind, folder):
            settings = {"out": os.path.join(tmp, folder), "threads": None, "budget": None, "outputs": None,
                        "kind": kind, "all_levels": False, "png_compression": 1, "retries": 0}
            os.makedirs(settings["out"])
            batch.render_chunk(package, digest, todo[:2], dict(settings, out=os.path.join(tmp, folder + "_warm")))
            t = time.perf_counter()
            records = batch.render_chunk(package, digest, todo, settings)
            assert all(r["status"] == "written" for r in records)
            return time.perf_counter() - t
        os.makedirs(os.path.join(tmp, "single_warm"))
        os.makedirs(os.path.join(tmp, "single_dds_warm"))
        single_files = one_process("auto", "single")
        single_dds = one_process("dds", "single_dds")
        def engine_alone():
            with morva.Renderer(package) as r:
                r.render()
                t = time.perf_counter()
                for v in variations:
                    r.set(**v["inputs"])
                    r.render()
                return time.perf_counter() - t
        # measured before and after the batch, as the machine's load may change between them
        engine_before = engine_alone()

        # 1b: the batch on a local cluster of the default layout
        workers, threads = batch._local_layout(a.workers, a.threads)
        t = time.perf_counter()
        cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                           dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR)
        client = distributed.Client(cluster)
        startup = time.perf_counter() - t
        try:
            warm = os.path.join(tmp, "warm.jsonl")
            with open(warm, "w") as f:
                f.writelines(json.dumps({"name": f"w{i}", "inputs": {"seed": 1000 + i}}) + "\n" for i in range(workers))
            batch.render_batch(warm, graph, os.path.join(tmp, "warm"), client=client, threads=threads, size=size, chunk=1)
            t = time.perf_counter()
            s = batch.render_batch(manifest, graph, os.path.join(tmp, "batch"), client=client, threads=threads,
                                   size=size)
            batched = time.perf_counter() - t
            assert s["written"] == a.variations, s
            # DDS files are the pixels as they are: what is left is rendering and scheduling
            t = time.perf_counter()
            s = batch.render_batch(manifest, graph, os.path.join(tmp, "batch_dds"), client=client, threads=threads,
                                   size=size, kind="dds")
            batched_dds = time.perf_counter() - t
            assert s["written"] == a.variations, s
        finally:
            client.close()
            cluster.close()

        engine_after = engine_alone()
        single_arrays = (engine_before + engine_after) / 2

        # 2: the binding's own time per render
        with morva.Renderer(package) as r:
            r.render()
            outside, inside = [], []
            for i in range(a.renders):
                t = time.perf_counter()
                r.set(seed=i, planks=4 + i % 5)
                r.render()
                total = time.perf_counter() - t
                inside.append(r.last_timings["render"])
                outside.append(total - r.last_timings["render"])
        inside_ms = 1000 * sum(inside) / len(inside)
        outside_ms = 1000 * sum(outside) / len(outside)

        rate = lambda seconds: a.variations / seconds  # noqa: E731
        results.update({
            "layout": {"processes": workers, "engine_workers_each": threads},
            "single_process_files_per_s": round(rate(single_files), 2),
            "single_process_arrays_per_s": round(rate(single_arrays), 2),
            "engine_alone_before_after_per_s": [round(rate(engine_before), 2), round(rate(engine_after), 2)],
            "batch_files_per_s": round(rate(batched), 2),
            "batch_with_cluster_start_per_s": round(rate(batched + startup), 2),
            "cluster_start_s": round(startup, 2),
            "batch_over_single_files": round(single_files / batched, 3),
            "batch_over_single_arrays": round(single_arrays / batched, 3),
            "single_process_dds_per_s": round(rate(single_dds), 2),
            "batch_dds_per_s": round(rate(batched_dds), 2),
            "batch_dds_over_single_dds": round(single_dds / batched_dds, 3),
            "batch_dds_over_single_arrays": round(single_arrays / batched_dds, 3),
            "render_loop_ms": round(inside_ms, 2),
            "binding_ms": round(outside_ms, 3),
            "binding_share": round(outside_ms / inside_ms, 4),
        })
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(os.path.dirname(a.out), exist_ok=True)
    with open(a.out, "w") as f:
        json.dump(results, f, indent=2)
    r = results
    print(f"wood {a.size}x{a.size}, {a.variations} variations, {r['cores']} cores; "
          f"batch: {r['layout']['processes']} processes x {r['layout']['engine_workers_each']} engine workers")
    print(f"one process, files:   {r['single_process_files_per_s']:7.2f} variations/s")
    print(f"one process, arrays:  {r['single_process_arrays_per_s']:7.2f} variations/s (the engine alone; "
          f"{r['engine_alone_before_after_per_s'][0]:.1f} before the batch, {r['engine_alone_before_after_per_s'][1]:.1f} after)")
    print(f"batch, files:         {r['batch_files_per_s']:7.2f} variations/s = {r['batch_over_single_files']:.2f} x "
          f"one process with files, {r['batch_over_single_arrays']:.2f} x the engine alone")
    print(f"one process, DDS:     {r['single_process_dds_per_s']:7.2f} variations/s")
    print(f"batch, DDS:           {r['batch_dds_per_s']:7.2f} variations/s = {r['batch_dds_over_single_dds']:.2f} x "
          f"one process with DDS, {r['batch_dds_over_single_arrays']:.2f} x the engine alone")
    print(f"batch with the cluster's start ({r['cluster_start_s']:.1f} s): {r['batch_with_cluster_start_per_s']:.2f} variations/s")
    print(f"binding per render: {r['binding_ms']:.3f} ms outside a {r['render_loop_ms']:.1f} ms render loop "
          f"= {100 * r['binding_share']:.2f} %")


if __name__ == "__main__":
    main()
