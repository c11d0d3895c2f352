#!/usr/bin/env python3
"""Times m2lk against cp of the same model, in interleaved pairs of runs.

bench/bench.py [--runs N] [--tiny] [--part all|single|batch|workflow|pack|client] [--jobs N] [--m2lk PATH] [--batch PATH] [--fixture PATH] [--dir DIR]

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

Then m2lk-batch: 20,000 minimal models against a shell loop that starts m2lk
once per model (at most 1/10 of its time); a realistic tree of about 1,000
models and 150 MiB against cp -r of it, with every hardware thread (at most
0.6x with 8 or more) and with -j 2 (at most 1.0x); and the peak memory over
100,000 small models at -j 16 (at most 64 MiB).

Then m2lk-batch's repeated runs (--part workflow, also in --part batch): -u
over the 20,000 minimal models and over the realistic tree with every output
up to date, each against the same run without -u, which replaces every
output (at most 1/10 of it); --into a new folder against cp -r of the
realistic tree (at most 0.6x with 8 or more threads); and the peak memory of
--into and of -u over the 100,000 small models (at most 64 MiB).

Then the tree to pack (--part pack, also in --part batch): a mixed tree (the
realistic one with .anim and .blp files of about the models' volume),
--into a new folder against cp -r (at most 0.6x with 8 or more threads);
-u --into and -u --delete --into with nothing changed against the same runs
without -u (at most 1/10); the same tree as an archive (--mpq) against
cp -r (at most 0.6x) and against smpq -c -M 1 -C none of the --into tree
(faster), and -u --mpq with nothing changed against a new archive (at most
1/10); --compress --mpq against smpq -c -M 1 -C zlib of the --into tree, in
size (at most 1.02x) and in time (at most 0.2x with 8 or more threads); -u
--mpq with one model changed, stored and with --compress, against cp of the
archive (at most 1.5x); a run that adds one file to an older archive that
smpq made of the tree, all of it carried over, against cp of that archive
(at most 1.3x); and the peak memory of --delete --into, of --mpq and of
--compress --mpq over 100,000 files (at most 64 MiB). --jobs N gives these
runs -j N (by default every hardware thread).

Then a game client's archives (--part client, not in all: it needs
m2lk-client-fixture and m2lk-from-bench, built with the tests where StormLib
is): m2lk-client-fixture's client (12 archives, 1,000,000 names), opened by
m2lk-batch --from -n of one model (at most 2 s and 256 MiB); --from --mpq of
its creature folder against StormLib extracting the same files through the
same chain on every hardware thread (m2lk-from-bench, at most 0.5x), over
the small files and over models of 1 MiB and textures of 256 KiB, all of
them and only the patched ones; and the peak memory of --from --into of one
256 MiB texture, plain and patched with BSD0 (at most its size and 16 MiB).
"""
import argparse
import os
import random
import shutil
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


def minimal_models(root, count, size=304, per_folder=100):
    """Writes `count` models of `size` bytes with no cameras, no skins."""
    header = bytearray(os.urandom(size))
    header[0:8] = b"MD20" + (272).to_bytes(4, "little")  # signature, cata version
    header[0x110:0x114] = b"\0\0\0\0"  # camera count 0
    paths = []
    for i in range(count):
        d = os.path.join(root, f"f{i // per_folder:05d}")
        if i % per_folder == 0:
            os.makedirs(d, exist_ok=True)
        path = os.path.join(d, f"m{i:06d}.m2")
        with open(path, "wb") as f:
            f.write(header)
        paths.append(path)
    return paths


def remove_outputs(root):
    for d, _, names in os.walk(root):
        for n in names:
            if n.endswith("_lk"):
                os.unlink(os.path.join(d, n))


def realistic_tree(args, root, models):
    """About `models` models of 20 KiB to 8 MiB, most of them small, with 1 to
    4 skins each: about 150 MiB for 1,000 models."""
    rng = random.Random(8)
    total = 0
    for i in range(models):
        # Log-uniform sizes: most models 20 to 160 KiB, a few up to 8 MiB.
        low, high = (20, 160) if rng.random() < 0.985 else (160, 8192)
        size = int(1024 * low * (high / low) ** rng.random())
        cameras = rng.randint(0, 8)
        skins = rng.randint(1, 4)
        skin_bytes = max(4096, size // 4)
        d = os.path.join(root, f"kind{i % 37:02d}", f"creature{i:04d}")
        os.makedirs(d, exist_ok=True)
        subprocess.run([args.fixture, os.path.join(d, "model.m2"), str(size), str(cameras),
                        str(skins), str(skin_bytes)], check=True)
        total += size + skins * skin_bytes
    return total


def mixed_tree(args, root, models):
    """The realistic tree with what a data tree holds beside its models: for
    each model two .anim files and a .blp texture, of about the models'
    volume in all. Returns its bytes."""
    total = realistic_tree(args, root, models)
    rng = random.Random(9)
    extra = 0
    for d, _, names in os.walk(root):
        if "model.m2" not in names:
            continue
        size = os.path.getsize(os.path.join(d, "model.m2"))
        for name, part in [("model0000-00.anim", 0.25), ("model0060-00.anim", 0.25),
                           ("texture.blp", 0.5)]:
            n = max(512, int(size * part * rng.uniform(0.8, 1.2)))
            with open(os.path.join(d, name), "wb") as f:
                f.write(os.urandom(n))
            extra += n
    return total + extra


def many_files(root, count, per_folder=100):
    """`count` files, a third of them minimal models and the rest small
    textures, for the memory of a very large tree to pack."""
    models = minimal_models(root, count // 3, size=1024, per_folder=per_folder // 3)
    data = os.urandom(512)
    for i in range(count - len(models)):
        d = os.path.join(root, f"f{i // (per_folder - per_folder // 3):05d}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"t{i:06d}.blp"), "wb") as f:
            f.write(data)


def tree_names(folder):
    """Every file below `folder`, relative to it, in byte order."""
    return sorted(os.path.relpath(os.path.join(d, n), folder)
                  for d, _, ns in os.walk(folder) for n in ns)


def ratio_line(label, what, times, over, floor, target):
    """Prints the medians of `over` and `floor` in `times` and their ratio
    against `target` (None: no target); returns whether it is met."""
    a, b = statistics.median(times[over]), statistics.median(times[floor])
    print(f"{label}: {what} {a:.3f} s against {b:.3f} s: {a / b:.3f}x{verdict(a / b, target)}")
    return target is None or a / b <= target


def pack_cases(args, scale):
    """m2lk-batch --into building the whole tree to pack from a mixed tree:
    a new DIR against cp -r; -u and -u --delete with nothing changed against
    the same runs without -u; the same tree as an archive, stored and
    compressed, new and updated, against cp and smpq; the peak memory over
    100,000 files."""
    ok = True
    base = os.path.join(args.dir, "pack")
    shutil.rmtree(base, ignore_errors=True)
    jobs = args.jobs or os.cpu_count()
    batch = [args.batch, "-j", str(jobs)]
    tree = os.path.join(base, "data")
    total = mixed_tree(args, tree, 1000 // scale)
    label = f"mixed tree, {1000 // scale} models, {total / MiB:.0f} MiB, -j {jobs}"
    into_dir = os.path.join(base, "packed")
    ok = into_against_cp(args, label, tree, base, batch) and ok

    # The same tree as one archive: a new one against cp -r, and against
    # smpq (StormLib's own writer, no compression, format version 1) of the
    # --into tree; -u with nothing changed against a full run.
    archive = os.path.join(base, "patch-Z.MPQ")
    copy_dir = os.path.join(base, "copy")

    def fresh_archive(label):
        if label == "cp":
            shutil.rmtree(copy_dir, ignore_errors=True)
        else:
            remove([archive])

    times = interleaved([("cp", ["cp", "-r", tree, copy_dir]),
                         ("mpq", batch + ["--mpq", archive, tree])], args.runs, fresh_archive)
    ratio = statistics.median(sorted(a / b for a, b in zip(times["mpq"], times["cp"])))
    target = 0.6 if jobs >= 8 else None
    print(f"{label}: m2lk-batch --mpq a new archive / cp -r {ratio:.2f}x over {args.runs} "
          f"pairs{verdict(ratio, target)}")
    ok = (target is None or ratio <= target) and ok
    shutil.rmtree(copy_dir, ignore_errors=True)
    smpq_archive = os.path.join(base, "smpq.MPQ")
    if shutil.which("smpq"):
        run(batch + ["--into", into_dir, tree], base)
        names = tree_names(into_dir)
        smpq = ["smpq", "-c", "-q", "-M", "1", "-C", "none", "-A", smpq_archive] + names
        runs = max(3, args.runs // 3)
        smpq_times, mpq_times = [], []
        for i in range(runs):
            remove([smpq_archive, archive])
            os.sync()
            smpq_times.append(run(smpq, into_dir))
            os.sync()
            mpq_times.append(run(batch + ["--mpq", archive, tree], base))
        ratio = statistics.median(mpq_times) / statistics.median(smpq_times)
        print(f"{label}: m2lk-batch --mpq {statistics.median(mpq_times):.3f} s from the data "
              f"tree, smpq -c -M 1 -C none of the --into tree {statistics.median(smpq_times):.3f} s: "
              f"{ratio:.3f}x (faster: {'met' if ratio < 1 else 'MISSED'})")
        ok = ratio < 1 and ok
        # The last smpq archive stays, the older archive that a run carries over.
        ok = compressed_against_smpq(args, label, tree, into_dir, names, base, batch, runs) and ok
    run(batch + ["--mpq", archive, tree], base)
    times = interleaved([("update", batch + ["-u", "--mpq", archive, tree]),
                         ("full", batch + ["--mpq", archive, tree])], args.runs,
                        lambda label: None)
    ratio = statistics.median(times["update"]) / statistics.median(times["full"])
    print(f"{label}: m2lk-batch -u --mpq, nothing changed, "
          f"{statistics.median(times['update']):.3f} s against "
          f"{statistics.median(times['full']):.3f} s for a new archive: {ratio:.3f}x"
          f"{verdict(ratio, 0.10)}")
    ok = ratio <= 0.10 and ok

    # -u with one model changed, stored and compressed, against cp of the
    # archive: the rest is carried over, copied by the kernel. The run
    # replaces its older archive, and the file system frees that one's
    # blocks and pages in its time; the floor is cp over an older copy of
    # the archive, which pays the same, and beside it cp to a new file.
    model = os.path.join(tree, "kind00", "creature0000", "model.m2")
    archive_copy = os.path.join(base, "copy.MPQ")
    for extra, what in [([], "stored"), (["--compress"], "--compress")]:
        run(batch + extra + ["--mpq", archive, tree], base)

        def prepare(label):
            if label == "cp new":
                remove([archive_copy])
            elif label == "cp over":
                shutil.copyfile(archive, archive_copy)
            else:
                os.utime(model)  # newer than the archive the last run wrote

        cp = ["cp", archive, archive_copy]
        times = interleaved([("cp new", cp), ("cp over", cp),
                             ("update", batch + ["-u"] + extra + ["--mpq", archive, tree])],
                            args.runs, prepare)
        what = (f"m2lk-batch -u --mpq {what}, one model changed "
                f"({os.path.getsize(archive) / MiB:.0f} MiB)")
        ok = ratio_line(label, what + ", against cp over an older copy", times, "update",
                        "cp over", 1.5) and ok
        ratio_line(label, what + ", against cp to a new file", times, "update", "cp new", None)
    remove([archive_copy])

    # An older archive of the tree's size, made by smpq, carried over whole
    # by a run that adds one file, against cp of it (over an older copy, and
    # to a new file).
    if os.path.exists(smpq_archive):
        one = os.path.join(base, "one")
        os.makedirs(one, exist_ok=True)
        with open(os.path.join(one, "added.blp"), "wb") as f:
            f.write(os.urandom(64 << 10))
        older = os.path.join(base, "older.MPQ")

        def prepare(label):
            if label == "cp new":
                remove([archive_copy])
            else:
                shutil.copyfile(smpq_archive, archive_copy if label == "cp over" else older)

        cp = ["cp", smpq_archive, archive_copy]
        times = interleaved([("cp new", cp), ("cp over", cp),
                             ("carry", batch + ["--mpq", older, one])], args.runs, prepare)
        what = (f"m2lk-batch --mpq adding one file to an older archive made by smpq "
                f"({os.path.getsize(smpq_archive) / MiB:.0f} MiB), carried over")
        ok = ratio_line(label, what + ", against cp over an older copy", times, "carry",
                        "cp over", 1.3) and ok
        ratio_line(label, what + ", against cp to a new file", times, "carry", "cp new", None)
        remove([archive_copy, older, smpq_archive])

    nothing = lambda label: None
    for extra in ([], ["--delete"]):
        run(batch + extra + ["--into", into_dir, tree], base)
        times = interleaved([("update", batch + ["-u"] + extra + ["--into", into_dir, tree]),
                             ("full", batch + extra + ["--into", into_dir, tree])],
                            args.runs, nothing)
        ratio = statistics.median(times["update"]) / statistics.median(times["full"])
        what = " ".join(["-u"] + extra + ["--into"])
        print(f"{label}: m2lk-batch {what}, nothing changed, "
              f"{statistics.median(times['update']):.3f} s against "
              f"{statistics.median(times['full']):.3f} s without -u: {ratio:.3f}x"
              f"{verdict(ratio, 0.10)}")
        ok = ratio <= 0.10 and ok
    shutil.rmtree(base)

    n = 100000 // scale
    tree = os.path.join(base, "many")
    many_files(tree, n)
    many = os.path.join(base, "many.MPQ")
    for what, argv in [("--delete --into a new folder", ["--delete", "--into", into_dir]),
                       ("--mpq a new archive", ["--mpq", many]),
                       ("--mpq --compress a new archive", ["--compress", "--mpq", many])]:
        remove([many])
        peak = peak_rss_kib([args.batch, "-j", "16"] + argv + [tree], base)
        met = peak <= 64 * 1024
        print(f"{n} files to pack, -j 16, {what}: m2lk-batch peak RSS "
              f"{peak / 1024:.1f} MiB [target <= 64 MiB: {'met' if met else 'MISSED'}]")
        ok = met and ok
    shutil.rmtree(base)
    return ok or args.tiny


def compressed_against_smpq(args, label, tree, into_dir, names, base, batch, runs):
    """m2lk-batch --mpq --compress from the data tree against smpq -c -C zlib
    of the --into tree (the same files, format version 1, no (attributes)):
    its size (at most 1.02x) and its time (at most 0.2x with 8 or more
    threads)."""
    ours = os.path.join(base, "packed.MPQ")
    theirs = os.path.join(base, "smpq-zlib.MPQ")
    smpq = ["smpq", "-c", "-q", "-M", "1", "-C", "zlib", "-A", theirs] + names

    def fresh(label):
        remove([theirs if label == "smpq" else ours])

    # smpq's names are relative to the --into tree.
    times = interleaved([("smpq", smpq, into_dir),
                         ("mpq", batch + ["--compress", "--mpq", ours, tree])], runs, fresh)
    size, floor = os.path.getsize(ours), os.path.getsize(theirs)
    met = size / floor <= 1.02
    print(f"{label}: m2lk-batch --mpq --compress {size / MiB:.2f} MiB, smpq -c -M 1 -C zlib "
          f"of the --into tree {floor / MiB:.2f} MiB: {size / floor:.4f}x"
          f"  [target <= 1.02x: {'met' if met else 'MISSED'}]")
    target = 0.2 if int(batch[2]) >= 8 else None
    met = ratio_line(label, "m2lk-batch --mpq --compress against smpq -c -M 1 -C zlib",
                     times, "mpq", "smpq", target) and met
    remove([ours, theirs])
    return met


def batch_cases(args, scale):
    """m2lk-batch: many small models against a shell loop of m2lk, a realistic
    tree against cp -r, and peak memory over a very large tree."""
    ok = True
    base = os.path.join(args.dir, "batch")
    shutil.rmtree(base, ignore_errors=True)
    jobs = os.cpu_count()

    # 20,000 minimal models: one m2lk-batch against one m2lk per model.
    n = 20000 // scale
    tree = os.path.join(base, "minimal")
    paths = minimal_models(tree, n)
    loop_file = os.path.join(base, "models.txt")
    with open(loop_file, "w") as f:
        f.write("\n".join(paths) + "\n")
    loop = ["sh", "-c", f'while read -r m; do "{args.m2lk}" "$m"; done < "{loop_file}"']
    batch = [args.batch, tree]
    loops, batches = [], []
    for i in range(max(1, args.runs // 4)):
        for label, argv, times in [("loop", loop, loops), ("batch", batch, batches)]:
            remove_outputs(tree)
            os.sync()
            times.append(run(argv, base))
    ratio = statistics.median(batches) / statistics.median(loops)
    met = ratio <= 0.10
    print(f"{n} minimal models, -j {jobs}: m2lk-batch {statistics.median(batches):.2f} s, "
          f"a shell loop of m2lk {statistics.median(loops):.2f} s: {ratio:.3f}x "
          f"[target <= 0.10x: {'met' if met else 'MISSED'}]")
    ok = met and ok
    shutil.rmtree(tree)

    # A realistic tree against cp -r, with all threads and with two.
    tree = os.path.join(base, "realistic")
    total = realistic_tree(args, tree, 1000 // scale)
    copy_dir = os.path.join(base, "copy")
    copy = ["cp", "-r", tree, copy_dir]
    for j, target in [(jobs, 0.6 if jobs >= 8 else None), (2, 1.0)]:
        batch = [args.batch, "-j", str(j), tree]
        run(copy, base)
        run(batch, base)
        ratios = []
        for i in range(args.runs):
            order = [("cp", copy), ("batch", batch)]
            if i % 2:
                order.reverse()
            times = {}
            for label, argv in order:
                remove_outputs(tree)
                shutil.rmtree(copy_dir, ignore_errors=True)
                os.sync()
                times[label] = run(argv, base)
            ratios.append(times["batch"] / times["cp"])
        ratio = statistics.median(ratios)
        verdict = "" if target is None else (
            f"  [target <= {target:.2f}x: {'met' if ratio <= target else 'MISSED'}]")
        print(f"realistic tree, {1000 // scale} models, {total / MiB:.0f} MiB, -j {j}: "
              f"m2lk-batch / cp -r {ratio:.2f}x over {args.runs} pairs{verdict}")
        ok = (target is None or ratio <= target) and ok
    shutil.rmtree(copy_dir, ignore_errors=True)
    shutil.rmtree(tree)

    # Peak memory over 100,000 small models.
    n = 100000 // scale
    tree = os.path.join(base, "many")
    minimal_models(tree, n, size=1024)
    peak = peak_rss_kib([args.batch, "-j", "16", tree], base)
    met = peak <= 64 * 1024
    print(f"{n} small models, -j 16: m2lk-batch peak RSS {peak / 1024:.1f} MiB "
          f"[target <= 64 MiB: {'met' if met else 'MISSED'}]")
    shutil.rmtree(base)
    return (met and ok) or args.tiny


def interleaved(pairs, runs, prepare):
    """Runs each (label, argv) of `pairs` `runs` times, in alternating order,
    each after prepare(label) and a sync, in the folder of its last argument
    or in a third item's; returns the per-label times."""
    times = {label: [] for label, *_ in pairs}
    for i in range(runs):
        order = pairs if i % 2 == 0 else list(reversed(pairs))
        for label, argv, *where in order:
            prepare(label)
            os.sync()
            times[label].append(run(argv, where[0] if where else os.path.dirname(argv[-1])))
    return times


def verdict(ratio, target):
    if target is None:
        return ""
    return f"  [target <= {target:.2f}x: {'met' if ratio <= target else 'MISSED'}]"


def into_against_cp(args, label, tree, base, batch=None):
    """m2lk-batch --into a new folder against cp -r of `tree`, in interleaved
    pairs; the folders are left in `base` (packed/, the last --into).
    `batch` is m2lk-batch with its options."""
    batch = batch or [args.batch]
    into_dir = os.path.join(base, "packed")
    copy_dir = os.path.join(base, "copy")

    def fresh(label):
        shutil.rmtree(into_dir if label == "into" else copy_dir, ignore_errors=True)

    times = interleaved([("cp", ["cp", "-r", tree, copy_dir]),
                         ("into", batch + ["--into", into_dir, tree])], args.runs, fresh)
    ratio = statistics.median(sorted(a / b for a, b in zip(times["into"], times["cp"])))
    target = 0.6 if os.cpu_count() >= 8 else None
    print(f"{label}: m2lk-batch --into a new folder / cp -r {ratio:.2f}x over {args.runs} "
          f"pairs{verdict(ratio, target)}")
    shutil.rmtree(copy_dir, ignore_errors=True)
    return target is None or ratio <= target


def workflow_cases(args, scale):
    """m2lk-batch run again over the same tree: -u with every output up to
    date, --into a new folder, and the peak memory of both over a very large
    tree."""
    ok = True
    base = os.path.join(args.dir, "workflow")
    shutil.rmtree(base, ignore_errors=True)
    jobs = os.cpu_count()
    nothing = lambda label: None

    # -u over 20,000 minimal models, all up to date, against replacing them all.
    n = 20000 // scale
    tree = os.path.join(base, "minimal")
    minimal_models(tree, n)
    run([args.batch, tree], base)
    times = interleaved([("update", [args.batch, "-u", tree]), ("replace", [args.batch, tree])],
                        max(3, args.runs // 2), nothing)
    ratio = statistics.median(times["update"]) / statistics.median(times["replace"])
    print(f"{n} minimal models up to date, -j {jobs}: m2lk-batch -u "
          f"{statistics.median(times['update']):.3f} s, replacing every output "
          f"{statistics.median(times['replace']):.3f} s: {ratio:.3f}x{verdict(ratio, 0.10)}")
    ok = ratio <= 0.10 and ok
    shutil.rmtree(tree)

    # The realistic tree: -u all up to date against replacing; --into against cp -r.
    tree = os.path.join(base, "realistic")
    total = realistic_tree(args, tree, 1000 // scale)
    label = f"realistic tree, {1000 // scale} models, {total / MiB:.0f} MiB, -j {jobs}"
    run([args.batch, tree], base)
    times = interleaved([("update", [args.batch, "-u", tree]), ("replace", [args.batch, tree])],
                        args.runs, nothing)
    ratio = statistics.median(times["update"]) / statistics.median(times["replace"])
    print(f"{label}: m2lk-batch -u all up to date {statistics.median(times['update']):.3f} s, "
          f"replacing {statistics.median(times['replace']):.3f} s: {ratio:.3f}x"
          f"{verdict(ratio, 0.10)}")
    ok = ratio <= 0.10 and ok
    remove_outputs(tree)
    into_dir = os.path.join(base, "packed")
    ok = into_against_cp(args, label, tree, base) and ok
    shutil.rmtree(base)

    # Peak memory over 100,000 small models: --into a new folder, then -u
    # beside the inputs with every output up to date.
    n = 100000 // scale
    tree = os.path.join(base, "many")
    minimal_models(tree, n, size=1024)
    into_peak = peak_rss_kib([args.batch, "-j", "16", "--into", into_dir, tree], base)
    run([args.batch, tree], base)
    update_peak = peak_rss_kib([args.batch, "-j", "16", "-u", tree], base)
    for what, peak in [("--into a new folder", into_peak), ("-u, all up to date", update_peak)]:
        met = peak <= 64 * 1024
        print(f"{n} small models, -j 16, {what}: m2lk-batch peak RSS {peak / 1024:.1f} MiB "
              f"[target <= 64 MiB: {'met' if met else 'MISSED'}]")
        ok = met and ok
    shutil.rmtree(base)
    return ok or args.tiny


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    build = os.path.join(os.path.dirname(here), "build", "default")
    p = argparse.ArgumentParser()
    p.add_argument("--runs", type=int, default=11)
    p.add_argument("--tiny", action="store_true", help="smoke test: small inputs, 3 pairs")
    p.add_argument("--m2lk", default=os.path.join(build, "m2lk"))
    p.add_argument("--batch", default=os.path.join(build, "m2lk-batch"))
    p.add_argument("--fixture", default=os.path.join(build, "m2lk-fixture"))
    p.add_argument("--dir", default=os.path.join(build, "bench-data"))
    p.add_argument("--jobs", type=int, help="m2lk-batch's -j in --part pack (default: every "
                   "hardware thread)")
    p.add_argument("--part", choices=["all", "single", "batch", "workflow", "pack", "client"],
                   default="all",
                   help="m2lk's cases, m2lk-batch's (with its repeated runs and the tree "
                        "to pack), only m2lk-batch's repeated runs, only the tree to pack, "
                        "or all")
    args = p.parse_args()
    scale = 1
    if args.tiny:
        args.runs, scale = 3, 64
    if args.m2lk == p.get_default("m2lk"):
        root = os.path.dirname(here)
        if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
            subprocess.run(["cmake", "--preset", "default"], cwd=root, check=True,
                           stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build, "--target", "m2lk", "m2lk-batch", "m2lk-fixture"],
                       check=True, stdout=subprocess.DEVNULL)
    print(f"m2lk benchmark on {os.cpu_count()} cores, {os.uname().release}")
    ok = True
    if args.part in ("all", "single"):
        ok = single_cases(args, scale)
    if args.part in ("all", "batch"):
        ok = batch_cases(args, scale) and ok
    if args.part in ("all", "batch", "workflow"):
        ok = workflow_cases(args, scale) and ok
    if args.part in ("all", "batch", "pack"):
        ok = pack_cases(args, scale) and ok
    if args.part == "client":
        ok = client_cases(args, scale) and ok
    if not args.tiny and not ok:
        sys.exit(1)


def client_cases(args, scale):
    """m2lk-batch --from over m2lk-client-fixture's clients."""
    build = os.path.dirname(os.path.abspath(args.batch))
    fixture = os.path.join(build, "m2lk-client-fixture")
    against = os.path.join(build, "m2lk-from-bench")
    if not (os.path.exists(fixture) and os.path.exists(against)):
        print("client: skipped (m2lk-client-fixture and m2lk-from-bench are built with the "
              "tests, where StormLib is)")
        return True
    root = os.path.join(args.dir, "client")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    names, models = 1000000 // scale, max(16, 200 // scale)
    model_size, large = MiB // scale, 256 * MiB // scale
    clients = {"small": [], "sized": ["--model-size", str(model_size)],
               "large": ["--names", "10000", "--models", "8", "--large", str(large)]}
    for label, extra in clients.items():
        subprocess.run([fixture, os.path.join(root, label), "--names", str(names), "--models",
                        str(models)] + extra, check=True, stdout=subprocess.DEVNULL)
    ok = True
    data = os.path.join(root, "small")
    one = "Creature\\Beast00001\\Beast00001.m2"
    times, peaks = [], []
    for _ in range(args.runs):
        os.sync()
        # -n's lines go to a file, as they would to a pipe.
        argv = ["sh", "-c", 'exec "$0" "$@" > dry.txt', args.batch, "--from", data, "-n",
                "--into", os.path.join(root, "dry"), one]
        times.append(run(argv, root))
        os.sync()
        peaks.append(peak_rss_kib(argv, root))
    took, peak = statistics.median(times), max(peaks) / 1024
    met = took <= 2.0 and peak <= 256
    ok = ok and met
    print(f"client: opening {names} names in 12 archives: {took:.3f} s, peak {peak:.0f} MiB  "
          f"[target <= 2 s and 256 MiB: {'met' if met else 'MISSED'}]")
    patched = [f"Creature\\Beast{m:05d}\\Beast{m:05d}.m2" for m in
               list(range(0, models, 4)) + list(range(1, models, 8))]
    for label, paths in [("small", ["creature"]), ("sized", ["creature"]), ("sized", patched)]:
        out = subprocess.run([against, os.path.join(root, "work"), args.batch, "--data",
                              os.path.join(root, label)] + paths, check=True,
                             stdout=subprocess.PIPE, text=True).stdout
        line = out.strip().splitlines()[-1]
        met = "MISSED" not in line
        ok = ok and met
        what = "creature" if paths == ["creature"] else f"{len(paths)} patched models"
        print(f"client: {label} files, {what}: {line}")
    data = os.path.join(root, "large")
    for name in ["GiantSkin.blp", "GiantPatched.blp"]:
        into = os.path.join(root, "giant")
        shutil.rmtree(into, ignore_errors=True)
        os.sync()
        peak = peak_rss_kib([args.batch, "--from", data, "--into", into,
                             "Creature\\Giant\\" + name], root) / 1024
        met = peak <= large / MiB + 16
        ok = ok and met
        print(f"client: --from --into of {name} ({large // MiB} MiB): peak {peak:.0f} MiB  "
              f"[target <= {large // MiB + 16} MiB: {'met' if met else 'MISSED'}]")
    shutil.rmtree(root, ignore_errors=True)
    return ok


def single_cases(args, scale):
    """m2lk against cp of the same files."""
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
    return ok


if __name__ == "__main__":
    main()
