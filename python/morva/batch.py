"""Batch rendering of variations on Dask distributed.

A manifest lists variations, one JSON object a line ({"name": "oak_03", "inputs": {"seed": 3}}) or
CSV rows with a `name` column and a column per input. Every variation is rendered into DIR/<name>/
with the files `morva render` writes; DIR/morva-batch.jsonl records what was written, with its inputs
and timings, one line a variation. A re-run skips the variations already written with the same
inputs, package and file settings.
"""

import argparse
import concurrent.futures
import csv
import hashlib
import io
import json
import math
import os
import re
import shutil
import sys
import threading
import time

LOG_NAME = "morva-batch.jsonl"
_NAME = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.-]{0,199}\Z")
_MAX_MANIFEST = 1 << 30


class ManifestError(ValueError):
    pass


# ---- manifests ----

def read_manifest(path):
    """[(line, name or None, inputs or None, error or None)] for every entry of a JSON Lines or CSV manifest."""
    with open(path, "rb") as f:
        raw = f.read(_MAX_MANIFEST + 1)
    if len(raw) > _MAX_MANIFEST:
        raise ManifestError(f"{path}: a manifest larger than 1 GiB")
    try:
        text = raw.decode("utf-8-sig")
    except UnicodeDecodeError as e:
        raise ManifestError(f"{path}: not UTF-8 text ({e})") from None
    entries = _read_csv(path, text) if path.lower().endswith(".csv") else _read_jsonl(text)
    seen = set()
    checked = []
    for line, name, inputs, error in entries:
        if error is None:
            if not isinstance(name, str) or not _NAME.match(name):
                error = f"the name {name!r} is not a folder name (letters, digits, _ . - and not starting with . or -)"
            elif name in seen:
                error = f"the name '{name}' is used by an earlier line"
            elif not isinstance(inputs, dict) or not all(isinstance(k, str) for k in inputs):
                error = "\"inputs\" is not an object of input names and values"
        if error is None:
            seen.add(name)
        checked.append((line, name if isinstance(name, str) else None, inputs, error))
    return checked


def _read_jsonl(text):
    out = []
    for n, line in enumerate(text.splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        try:
            entry = json.loads(line)
        except ValueError as e:
            out.append((n, None, None, f"not a JSON object ({e})"))
            continue
        if not isinstance(entry, dict) or "name" not in entry:
            out.append((n, None, None, "a line is an object with a \"name\" and its \"inputs\""))
            continue
        out.append((n, entry["name"], entry.get("inputs", {}), None))
    return out


def _read_csv(path, text):
    reader = csv.DictReader(io.StringIO(text))
    if not reader.fieldnames or "name" not in reader.fieldnames:
        raise ManifestError(f"{path}: a CSV manifest needs a 'name' column")
    out = []
    for row in reader:
        if None in row:
            out.append((reader.line_num, row.get("name"), None, "the row has more cells than the header"))
            continue
        inputs = {k: v for k, v in row.items() if k != "name" and v is not None and v.strip() != ""}
        out.append((reader.line_num, row["name"], inputs, None))
    return out


# ---- on the workers ----

_renderers = {}
_renderers_lock = threading.Lock()


class _Slot:
    """A worker thread's renderer for one package, reused from task to task."""

    def __init__(self, package, threads, budget):
        from .api import Renderer
        self.args = (package, threads, budget)
        self.renderer = Renderer(package, threads=threads, memory_budget=budget)
        if not hasattr(self, "finisher"):
            self.finisher = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="morva-finish")
        self.defaults = {x.name: x.value for x in self.renderer.inputs}
        self.touched = set()

    def reset(self):
        self.renderer.close()
        self.__init__(*self.args)

    def prepare(self, inputs):
        """Every input a previous variation changed and this one does not set goes back to its default."""
        from .api import InputError
        named = set()
        for k in inputs:
            try:
                named.add(self.renderer._input(k).name)
            except InputError:
                pass  # set() reports it
        back = {n: self.defaults[n] for n in self.touched if n not in named}
        if any(v is None for v in back.values()):
            self.reset()   # images, text and fonts: a fresh handle has the package's own
        elif back:
            self.renderer.set(**back)
        self.touched = named


_KEPT_SLOTS = 4  # a long-lived worker keeps the renderers of its last few packages


def _slot(package, digest, threads, budget):
    key = (digest, threads, budget, threading.get_ident())
    with _renderers_lock:
        slot = _renderers.pop(key, None)
        if slot is not None:
            _renderers[key] = slot  # the most recent last
            return slot
    slot = _Slot(package, threads, budget)
    with _renderers_lock:
        _renderers[key] = slot
        old = [k for k in _renderers if k[3] == key[3]][:-_KEPT_SLOTS]
        dropped = [_renderers.pop(k) for k in old]
    for d in dropped:
        d.finisher.shutdown(wait=True)
        d.renderer.close()
    return slot


def _finish(results, temp, final, name, settings):
    """Writes one variation's results into `temp`, then moves the files into `final` (so a folder
    never holds half-written files): the files and the seconds taken."""
    t = time.perf_counter()
    try:
        shutil.rmtree(temp, ignore_errors=True)
        paths = results.write(temp, settings["kind"], settings["all_levels"], settings["png_compression"])
    finally:
        results.release()
    os.makedirs(final, exist_ok=True)
    files = []
    for p in paths:
        os.replace(p, os.path.join(final, os.path.basename(p)))
        files.append(name + "/" + os.path.basename(p))
    os.rmdir(temp)
    return files, time.perf_counter() - t


def render_chunk(package, digest, variations, settings):
    """Renders variations [(name, inputs)] into settings["out"]; a record for each. The files of a
    variation are written on other threads while the engine renders the next one."""
    from .api import InputError
    try:
        from distributed import get_worker
        worker = get_worker().address
    except Exception:
        worker = "local"
    slot = _slot(package, digest, settings["threads"], settings["budget"])
    out = settings["out"]
    records, pending = [], []

    def temp_of(name):
        return os.path.join(out, f".{name}.partial-{os.getpid()}-{threading.get_ident()}")

    def render(inputs):
        started = time.perf_counter()
        slot.prepare(inputs)
        slot.renderer.set(**inputs)
        set_s = time.perf_counter() - started
        results = slot.renderer._render(slot.renderer._output_indices(settings["outputs"]))
        return results, {"set": set_s, "render": slot.renderer.last_timings["render"]}, started

    def failed(record, attempts, e):
        record.update(status="failed", attempts=attempts,
                      error=str(e) if isinstance(e, InputError) else f"{type(e).__name__}: {e}")

    def written(record, attempts, seconds, started, files, write_s):
        seconds = dict(seconds, write=write_s, total=time.perf_counter() - started)
        record.update(status="written", files=files, attempts=attempts,
                      seconds={k: round(v, 6) for k, v in seconds.items()})

    def retry(record, name, inputs, attempts, error):
        """After a failure: the variation again, on this thread, until it is written or out of retries."""
        while attempts <= settings["retries"]:
            try:
                slot.reset()
            except Exception as e:
                error = e
                break
            attempts += 1
            temp = temp_of(name)
            try:
                results, seconds, started = render(inputs)
                files, write_s = _finish(results, temp, os.path.join(out, name), name, settings)
                return written(record, attempts, seconds, started, files, write_s)
            except InputError as e:
                return failed(record, attempts, e)
            except Exception as e:
                shutil.rmtree(temp, ignore_errors=True)
                error = e
        failed(record, attempts, error)

    def collect(entry):
        record, name, inputs, seconds, started, future, temp = entry
        try:
            files, write_s = future.result()
            written(record, 1, seconds, started, files, write_s)
        except Exception as e:
            shutil.rmtree(temp, ignore_errors=True)
            drain()
            retry(record, name, inputs, 1, e)

    def drain():
        while pending:
            collect(pending.pop(0))

    for name, inputs in variations:
        record = {"name": name, "inputs": inputs, "worker": worker}
        records.append(record)
        try:
            results, seconds, started = render(inputs)
        except InputError as e:
            # a value the input does not take fails the same way every time
            failed(record, 1, e)
            continue
        except Exception as e:
            drain()
            retry(record, name, inputs, 1, e)
            continue
        temp = temp_of(name)
        future = slot.finisher.submit(_finish, results, temp, os.path.join(out, name), name, settings)
        pending.append((record, name, inputs, seconds, started, future, temp))
        while len(pending) > 1:
            collect(pending.pop(0))
    drain()
    return records


# ---- on the client ----

def _previous(out):
    """The last record of every variation in an earlier run's log."""
    done = {}
    try:
        with open(os.path.join(out, LOG_NAME), encoding="utf-8") as f:
            for line in f:
                try:
                    r = json.loads(line)
                except ValueError:
                    continue
                if isinstance(r, dict) and isinstance(r.get("name"), str):
                    done[r["name"]] = r
    except FileNotFoundError:
        pass
    return done


class _Progress:
    def __init__(self, total, stream, enabled):
        self.total, self.stream, self.enabled = total, stream, enabled
        self.done = self.failed = 0
        self.started = time.perf_counter()
        self.tty = enabled and hasattr(stream, "isatty") and stream.isatty()
        self.last_tenth = -1

    def step(self, done, failed):
        self.done += done
        self.failed += failed
        if not self.enabled or self.total == 0:
            return
        width = 30
        filled = int(width * self.done / self.total)
        rate = self.done / max(time.perf_counter() - self.started, 1e-9)
        line = (f"[{'#' * filled}{'.' * (width - filled)}] {self.done}/{self.total} variations"
                f"{f', {self.failed} failed' if self.failed else ''}, {rate:.1f}/s")
        if self.tty:
            self.stream.write("\r" + line)
            if self.done == self.total:
                self.stream.write("\n")
        elif self.done * 10 // self.total != self.last_tenth:
            self.last_tenth = self.done * 10 // self.total
            self.stream.write(line + "\n")
        self.stream.flush()


def _local_layout(workers, threads):
    cores = os.cpu_count() or 1
    if workers is None:
        workers = max(1, cores // 4)  # one process per few cores; the engine's workers render inside each
    if threads is None:
        threads = max(1, cores // workers)
    return workers, min(threads, 64)


def _resolve_paths(renderer, inputs, base):
    """Relative paths given to image and font inputs are read from the manifest's folder."""
    kinds = {x.name: x.type for x in renderer.inputs}
    fixed = {}
    for k, v in inputs.items():
        if kinds.get(k) in ("image", "font") and isinstance(v, str) and not os.path.isabs(v):
            v = os.path.join(base, v)
        fixed[k] = v
    return fixed


def render_batch(manifest, graph, out, scheduler=None, client=None, workers=None, threads=None, size=None,
                 outputs=None, kind="auto", all_levels=False, png_compression=1, budget=None, retries=2,
                 chunk=None, progress=False, stream=None, security=None):
    """Renders every variation of `manifest` from `graph` (graph file or package) into `out`.
    On a local cluster of `workers` processes (engine `threads` each, listening on this machine's
    loopback address only) unless `scheduler` (an address; `security` a distributed.Security for
    TLS) or `client` (a distributed.Client) is given. A summary dict; the records are in
    out/morva-batch.jsonl."""
    from .api import Renderer, _parse_bytes, load
    stream = stream or sys.stderr
    began = time.perf_counter()
    budget = _parse_bytes(budget) or None  # refused here rather than on every worker
    entries = read_manifest(os.fspath(manifest))
    package = load(graph, size=size)
    digest = hashlib.sha256(package.data).hexdigest()
    os.makedirs(out, exist_ok=True)
    out = os.path.abspath(out)
    base = os.path.dirname(os.path.abspath(manifest))
    with Renderer(package, threads=1) as probe:
        if outputs is not None:
            outputs = [probe.outputs[i].name for i in probe._output_indices(outputs)]
        entries = [(ln, n, _resolve_paths(probe, i, base) if e is None else i, e) for ln, n, i, e in entries]
    fingerprint = {"package": digest, "outputs": outputs, "kind": kind, "all_levels": bool(all_levels),
                   "png_compression": int(png_compression)}

    previous = _previous(out)
    records, todo, skipped = [], [], 0
    for line, name, inputs, error in entries:
        if error is not None:
            records.append({"name": name, "line": line, "status": "failed", "error": f"line {line}: {error}",
                            "attempts": 0})
            continue
        p = previous.get(name)
        if p and p.get("status") == "written" and p.get("inputs") == inputs and p.get("settings") == fingerprint \
                and all(os.path.isfile(os.path.join(out, f)) for f in p.get("files", [])):
            skipped += 1
            continue
        todo.append((name, inputs))

    own_cluster = None
    if todo and client is None:
        from distributed import Client, LocalCluster
        if scheduler:
            client = Client(scheduler, security=security) if security is not None else Client(scheduler)
        else:
            workers, threads = _local_layout(workers, threads)
            import logging
            own_cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                                       dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR)
            try:
                client = Client(own_cluster)
            except BaseException:
                own_cluster.close()
                raise
    owns_client = own_cluster is not None or (scheduler and client is not None)

    settings = {"out": out, "threads": threads, "budget": budget, "outputs": outputs, "kind": kind,
                "all_levels": bool(all_levels), "png_compression": int(png_compression), "retries": int(retries)}
    bar = _Progress(len(todo) + len(records), stream, progress)
    bar.step(len(records), len(records))  # manifest lines that are no variations count as failed
    log = open(os.path.join(out, LOG_NAME), "a", encoding="utf-8") if (todo or records) else None
    try:
        for r in records:
            log.write(json.dumps(r) + "\n")
        if todo:
            from distributed import as_completed
            n_workers = max(1, len(client.scheduler_info().get("workers", {})) or 1)
            size_of_chunk = chunk or max(1, min(16, math.ceil(len(todo) / (n_workers * 4))))
            shared = client.scatter(package, broadcast=True)
            futures = {}
            for i in range(0, len(todo), size_of_chunk):
                part = todo[i:i + size_of_chunk]
                f = client.submit(render_chunk, shared, digest, part, settings, pure=False, retries=1)
                futures[f] = part
            for f in as_completed(list(futures)):
                try:
                    got = f.result()
                except Exception as e:  # the task's worker died twice: its variations are reported
                    got = [{"name": n, "inputs": i, "status": "failed", "attempts": 2,
                            "error": f"the task failed: {type(e).__name__}: {e}"} for n, i in futures[f]]
                for r in got:
                    if r["status"] == "written":
                        r["settings"] = fingerprint
                    log.write(json.dumps(r) + "\n")
                log.flush()
                records.extend(got)
                bar.step(len(got), sum(1 for r in got if r["status"] != "written"))
        elapsed = time.perf_counter() - began
        written = [r for r in records if r["status"] == "written"]
        failed = [r for r in records if r["status"] != "written"]
        summary = {"written": len(written), "skipped": skipped, "failed": len(failed), "seconds": round(elapsed, 3),
                   "render_seconds": round(sum(r["seconds"]["render"] for r in written), 3),
                   "failures": [{"name": r["name"], "error": r["error"]} for r in failed]}
        if log:
            log.write(json.dumps({"summary": {k: v for k, v in summary.items() if k != "failures"}}) + "\n")
        return summary
    finally:
        if log:
            log.close()
        if owns_client:
            client.close()
        if own_cluster is not None:
            own_cluster.close()


def _size(text):
    m = re.fullmatch(r"(\d+)(?:[xX](\d+))?", text)
    if not m:
        raise argparse.ArgumentTypeError(f"'{text}' is not a size (WxH, e.g. 512x512)")
    return int(m.group(1)), int(m.group(2) or m.group(1))


def main(argv=None):
    p = argparse.ArgumentParser(prog="morva-batch", description="Render the variations of a manifest on Dask.")
    p.add_argument("manifest", help="JSON Lines ({\"name\": ..., \"inputs\": {...}} a line) or CSV with a name column")
    p.add_argument("graph", help="a graph file (.json) or a package")
    p.add_argument("--out", required=True, help="folder for DIR/<name>/<output>.<ext> and the record morva-batch.jsonl")
    p.add_argument("--scheduler", help="address of a running Dask scheduler (tcp://host:port); default a local cluster")
    p.add_argument("--workers", type=int, help="local cluster: worker processes (default one per 4 cores)")
    p.add_argument("--threads", type=int, help="engine workers in each process (default the cores / processes)")
    p.add_argument("--size", type=_size, help="WxH: graph files only, every node written with a literal size gets it")
    p.add_argument("--outputs", help="comma-separated output names to write (default all)")
    p.add_argument("--format", dest="kind", default="auto", choices=["auto", "png", "exr", "dds"])
    p.add_argument("--all-levels", action="store_true", help="PNG/EXR: also write every mip level")
    p.add_argument("--png-compression", type=int, default=1, choices=range(10), metavar="0-9")
    p.add_argument("--budget", help="image memory budget of each renderer (bytes, K, M, G)")
    p.add_argument("--retries", type=int, default=2, help="attempts after a failure before it is reported (default 2)")
    p.add_argument("--chunk", type=int, help="variations a task (default: about four tasks a worker, at most 16)")
    p.add_argument("--no-progress", dest="progress", action="store_false")
    tls = p.add_argument_group("TLS to a scheduler (tls://host:port); the certificates the cluster was started with")
    tls.add_argument("--tls-ca-file", help="the certificate authority that signed the cluster's certificates")
    tls.add_argument("--tls-cert", help="this client's certificate")
    tls.add_argument("--tls-key", help="this client's private key")
    a = p.parse_args(argv)
    security = None
    if a.tls_ca_file or a.tls_cert or a.tls_key:
        if not (a.tls_ca_file and a.tls_cert and a.tls_key and a.scheduler):
            p.error("TLS needs --scheduler with --tls-ca-file, --tls-cert and --tls-key together")
        from distributed.security import Security
        security = Security(tls_ca_file=a.tls_ca_file, tls_client_cert=a.tls_cert, tls_client_key=a.tls_key,
                            require_encryption=True)
    if a.workers is not None and a.workers < 1 or a.threads is not None and not 1 <= a.threads <= 64 \
            or a.chunk is not None and a.chunk < 1 or a.retries < 0:
        p.error("--workers and --chunk take 1 or more, --threads 1 to 64, --retries 0 or more")
    from .api import Error
    try:
        s = render_batch(a.manifest, a.graph, a.out, scheduler=a.scheduler, workers=a.workers, threads=a.threads,
                         size=a.size, outputs=a.outputs.split(",") if a.outputs else None, kind=a.kind,
                         all_levels=a.all_levels, png_compression=a.png_compression, budget=a.budget,
                         retries=a.retries, chunk=a.chunk, progress=a.progress, security=security)
    except (Error, ManifestError, OSError) as e:
        print(f"morva-batch: {e}", file=sys.stderr)
        return 1
    for f in s["failures"]:
        print(f"morva-batch: {f['name'] or '(no name)'}: {f['error']}", file=sys.stderr)
    print(f"morva-batch: {s['written']} written, {s['skipped']} skipped (already written), {s['failed']} failed "
          f"in {s['seconds']:.1f} s; records in {os.path.join(a.out, LOG_NAME)}", file=sys.stderr)
    return 1 if s["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
