#!/usr/bin/env python3
"""Times m2lk against cp of the same model, in interleaved pairs of runs.

bench/bench.py [--runs N] [--tiny] [--m2lk PATH] [--fixture PATH] [--dir DIR]

Generates its inputs with the project's fixture builder (m2lk-fixture):
- a typical model (8 MiB, 64 cameras), once replacing the older outputs of
  both commands (cp truncates its older copy, m2lk renames a new file over
  its older output) and once with no older output on either side;
- a large model (512 MiB, 64 cameras), with no older outputs;
- a typical model with four 1 MiB skins (no target);
- a 256 MiB skin that is almost all records, beside a small model (no target
  on time);
- a 1 MiB model, the baseline for the memory targets.
Each pair runs cp and m2lk one after the other, in alternating order, on a
warm page cache, each run started after a sync and, where no older output is
wanted, after its own outputs were deleted. The median of the per-pair
ratios is printed with the peak resident memory of m2lk (from GNU time,
/usr/bin/time): at most 16 MiB, and for the large model and the large skin
at most 2 MiB above the 1 MiB model's.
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


def case(name, args, model_bytes, cameras, skins, skin_bytes, target, replace=False):
    """Times one case; returns (ratio met, peak RSS in KiB)."""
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
    # Warm the page cache, check that both commands work, and leave the
    # older outputs that a replacing case replaces.
    run(copy, d)
    run(convert, d)
    ratios = []
    m2lk_times, cp_times = [], []
    for i in range(args.runs):
        order = [("cp", copy, copies), ("m2lk", convert, outputs)]
        if i % 2:
            order.reverse()
        times = {}
        for label, argv, made in order:
            if not replace:
                remove(made)
            # Each timed run starts with no dirty pages left by the last one.
            os.sync()
            times[label] = run(argv, d)
        ratios.append(times["m2lk"] / times["cp"])
        m2lk_times.append(times["m2lk"])
        cp_times.append(times["cp"])
    remove(outputs)
    peak = peak_rss_kib(convert, d)
    ratio = statistics.median(ratios)
    verdict = "" if target is None else (
        f"  [target <= {target:.2f}x: {'met' if ratio <= target else 'MISSED'}]")
    print(f"{name:<34} median m2lk/cp {ratio:5.2f}x over {args.runs} pairs "
          f"(m2lk {statistics.median(m2lk_times) * 1000:7.1f} ms, "
          f"cp {statistics.median(cp_times) * 1000:7.1f} ms){verdict}")
    total = sum(os.path.getsize(p) for p in inputs)
    print(f"{'':<34} peak RSS {peak / 1024:6.1f} MiB, inputs {total / MiB:7.1f} MiB")
    remove(inputs + outputs + copies)
    return ratio <= (target or float("inf")), peak


def memory_verdict(name, peak, baseline):
    """Peak memory is bounded whatever the file's size."""
    ok = peak <= 16 * 1024 and peak <= baseline + 2 * 1024
    print(f"{name:<34} peak RSS {peak / 1024:.1f} MiB against {baseline / 1024:.1f} MiB "
          f"for a 1 MiB model [target <= 16 MiB and <= +2 MiB: {'met' if ok else 'MISSED'}]")
    return ok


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
    skin = 256 * MiB // scale
    ok, _ = case(f"typical {typical // 1024} KiB, replacing", args, typical, 64, 0, 0, 1.10,
                 replace=True)
    met, _ = case(f"typical {typical // 1024} KiB, no older output", args, typical, 64, 0, 0,
                  1.00)
    ok = met and ok
    met, large_peak = case(f"large {large // 1024} KiB", args, large, 64, 0, 0, 1.10)
    ok = met and ok
    case("typical + 4 skins", args, typical, 64, 4, MiB // scale, None)
    _, skin_peak = case(f"skin {skin // 1024} KiB of records", args, 1024, 0, 1, skin, None)
    _, baseline = case("1 MiB model", args, MiB, 64, 0, 0, None)
    ok = memory_verdict(f"large {large // 1024} KiB", large_peak, baseline) and ok
    ok = memory_verdict(f"skin {skin // 1024} KiB of records", skin_peak, baseline) and ok
    if not args.tiny and not ok:
        sys.exit(1)


if __name__ == "__main__":
    main()
