#!/usr/bin/env python3
"""Times m2lk against cp of the same model, in interleaved pairs of runs.

bench/bench.py [--runs N] [--tiny] [--m2lk PATH] [--fixture PATH] [--dir DIR]

Generates its inputs with the project's fixture builder (m2lk-fixture): a
typical model (8 MiB, 64 cameras), a large one (512 MiB, 64 cameras), both
with no skins, and a typical model with four 1 MiB skins (reported without a
target). Each pair runs cp and m2lk one after the other, in alternating
order, on a warm page cache, with the outputs of the previous run deleted
and the file system synced first; the median of the per-pair ratios is printed with the peak resident
memory of m2lk (from GNU time, /usr/bin/time).
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import time

MiB = 1 << 20


def run(argv, cwd):
    """Runs argv; returns its wall time in seconds."""
    start = time.perf_counter()
    status = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL).returncode
    took = time.perf_counter() - start
    if status != 0:
        sys.exit(f"bench: {' '.join(argv)} exited with {status}")
    return took


def peak_rss_kib(argv, cwd):
    """Peak resident memory of argv, from GNU time. (A child's own rusage
    from Python would count the Python process it was forked from.)"""
    out = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, cwd=cwd, check=True,
                         stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(out.stderr.strip().splitlines()[-1])


def remove(paths):
    for p in paths:
        try:
            os.unlink(p)
        except FileNotFoundError:
            pass


def case(name, args, model_bytes, cameras, skins, skin_bytes, target):
    d = os.path.join(args.dir, re.sub(r"[^a-z0-9]+", "-", name.lower()))
    os.makedirs(d, exist_ok=True)
    model = os.path.join(d, "model.m2")
    subprocess.run([args.fixture, model, str(model_bytes), str(cameras), str(skins),
                    str(skin_bytes)], check=True)
    inputs = [model] + [os.path.join(d, f"model0{i}.skin") for i in range(skins)]
    outputs = [p + "_lk" for p in inputs]
    copied = os.path.join(d, "copies")
    os.makedirs(copied, exist_ok=True)
    copies = [os.path.join(copied, os.path.basename(p)) for p in inputs]
    copy = ["cp"] + inputs + [copied]
    convert = [args.m2lk, model]
    # Warm the page cache and check that both commands work.
    run(copy, d)
    run(convert, d)
    ratios = []
    m2lk_times, cp_times = [], []
    for i in range(args.runs):
        remove(outputs + copies)
        order = [("cp", copy), ("m2lk", convert)]
        if i % 2:
            order.reverse()
        times = {}
        for label, argv in order:
            # Each timed run starts with no dirty pages left by the last one.
            os.sync()
            times[label] = run(argv, d)
        ratios.append(times["m2lk"] / times["cp"])
        m2lk_times.append(times["m2lk"])
        cp_times.append(times["cp"])
    remove(outputs)
    peak = peak_rss_kib(convert, d)
    largest = max(os.path.getsize(p) for p in inputs)
    ratio = statistics.median(ratios)
    limit_kib = largest // 1024 + 16 * 1024
    verdict = "" if target is None else (
        f"  [target <= {target:.2f}x: {'met' if ratio <= target else 'MISSED'}]")
    print(f"{name:<22} median m2lk/cp {ratio:5.2f}x over {args.runs} pairs "
          f"(m2lk {statistics.median(m2lk_times) * 1000:7.1f} ms, "
          f"cp {statistics.median(cp_times) * 1000:7.1f} ms){verdict}")
    mem_ok = "met" if peak <= limit_kib else "MISSED"
    print(f"{'':<22} peak RSS {peak / 1024:6.1f} MiB, largest input {largest / MiB:6.1f} MiB "
          f"[target <= input + 16 MiB: {mem_ok}]")
    remove(inputs + outputs + copies)
    return ratio <= (target or float("inf")) and peak <= limit_kib


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    build = os.path.join(os.path.dirname(here), "build", "default")
    p = argparse.ArgumentParser()
    p.add_argument("--runs", type=int, default=11)
    p.add_argument("--tiny", action="store_true", help="smoke test: small inputs, 3 pairs")
    p.add_argument("--m2lk", default=os.path.join(build, "m2lk"))
    p.add_argument("--fixture", default=os.path.join(build, "m2lk-fixture"))
    p.add_argument("--dir", default=os.path.join(build, "bench-data"))
    args = p.parse_args()
    scale = 1
    if args.tiny:
        args.runs, scale = 3, 64
    if args.m2lk == p.get_default("m2lk"):
        root = os.path.dirname(here)
        if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
            subprocess.run(["cmake", "--preset", "default"], cwd=root, check=True,
                           stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build, "--target", "m2lk", "m2lk-fixture"],
                       check=True, stdout=subprocess.DEVNULL)
    print(f"m2lk benchmark on {os.cpu_count()} cores, {os.uname().release}")
    typical, large = 8 * MiB // scale, 512 * MiB // scale
    ok = case(f"typical {typical // 1024} KiB", args, typical, 64, 0, 0, 1.15)
    ok = case(f"large {large // 1024} KiB", args, large, 64, 0, 0, 1.30) and ok
    case("typical + 4 skins", args, typical, 64, 4, MiB // scale, None)
    if not args.tiny and not ok:
        sys.exit(1)


if __name__ == "__main__":
    main()
