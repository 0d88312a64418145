#!/usr/bin/env python3
"""Times package_copy against cp -a, cp -a && sync -f and a data-only lower bound.

    bench/run.py [--tool PATH] [--baseline PATH] [--pairs N] [--scales 0.1,1,3] ...

For each scale it generates the benchmark bundle (bench_generate), copies it
once with every contender as a warm-up, checks the copies (bench_verify: the
tool's must be faithful, cp -a's should be, the lower bound's must not be,
which shows the check is not vacuous), then runs N rounds. A round copies
the tree to a fresh destination on the same file system with each contender
in turn, the order alternating from round to round, and the figures of one
round form a pair (ratio) per contender against cp -a. The tool's copy is
durable when it ends (it syncs the destination's file system), so it is
also paired with the peer that makes the same promise, cp -a followed by
sync -f DESTINATION; --baseline adds another build of the tool (one without
durability, say), paired with the tool and with cp -a. Every copy made by
the tool is verified before its time counts. Destinations are removed and
the file system is synced between copies, untimed; caches stay warm (the
source is in the page cache from the start).

Then it counts system calls per entry with strace -f -c for the tool, cp -a
and the lower bound, and with --profile splits their CPU time by system call
from perf profiles (cpu-clock with call graphs) and shows where they wait
(scheduler switches, system-wide, with call graphs).

Wall time is measured around fork and wait; CPU time is the child's user
plus system time from wait4. Needs root (the generator sets owners).
"""

import argparse
import json
import os
import platform
import re
import shutil
import stat
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TAG_ATTRIBUTES = ("user.installer-data", "user.partner-content")
BUNDLE = "Sample.app"


def fail(message):
    print(f"run.py: {message}", file=sys.stderr)
    sys.exit(1)


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--tool", default=os.path.join(REPO, "build", "default", "package_copy"),
                   help="the package_copy binary (default: build/default/package_copy)")
    p.add_argument("--bin-dir", help="where bench_generate, bench_lower_bound and bench_verify are "
                   "(default: bench/ beside the tool)")
    p.add_argument("--work", default="/var/tmp/package_copy_bench",
                   help="scratch directory for the trees and copies (default: %(default)s)")
    p.add_argument("--pairs", type=int, default=9, help="timed rounds per scale (default: %(default)s)")
    p.add_argument("--scales", default="1", help="small-file count factors, comma separated (default: 1)")
    p.add_argument("--small", action="store_true", help="tiny large files (for a quick check)")
    p.add_argument("--quick", action="store_true", help="one round (for a check that it all runs)")
    p.add_argument("--baseline", help="another package_copy binary to time beside the tool, "
                   "e.g. one built without durability (adds the contender base)")
    p.add_argument("--only", default="tool,cp,cpsync,lower",
                   help="contenders, comma separated, from tool, cp, cpsync (cp -a && sync -f), "
                   "lower, base (default: all but base, and base with --baseline)")
    p.add_argument("--no-strace", action="store_true", help="skip the system call counts")
    p.add_argument("--profile", action="store_true",
                   help="profile every contender with perf and show CPU time by system call")
    p.add_argument("--profile-runs", type=int, default=3, help="perf runs per contender (default: 3)")
    p.add_argument("--allow-unfaithful", action="store_true",
                   help="go on timing the tool when its copy differs (figures are marked)")
    p.add_argument("--json", help="write the results to this file")
    p.add_argument("--clean", action="store_true", help="remove the work directory at the end")
    return p.parse_args()


class Contender:
    def __init__(self, name, label, argv_for):
        self.name = name
        self.label = label
        self.argv_for = argv_for


def machine():
    def run(argv):
        try:
            return subprocess.run(argv, capture_output=True, text=True, check=False).stdout.strip()
        except OSError:
            return "?"
    return {
        "cpus": os.cpu_count(),
        "kernel": platform.release(),
        "cp": run(["cp", "--version"]).splitlines()[0] if run(["cp", "--version"]) else "?",
        "commit": run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"]),
    }


def fs_type(path):
    best, kind = "", "?"
    with open("/proc/mounts") as mounts:
        for line in mounts:
            fields = line.split()
            point = fields[1]
            if (path == point or path.startswith(point.rstrip("/") + "/")) and len(point) >= len(best):
                best, kind = point, f"{fields[2]} ({fields[0]} on {point}, {fields[3]})"
    return kind


def count_tree(root):
    entries, data = 1, 0
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            entries += 1
            st = os.lstat(os.path.join(dirpath, name))
            if stat.S_ISREG(st.st_mode):
                data += st.st_size
    return entries, data


def remove(path):
    if os.path.lexists(path):
        subprocess.run(["rm", "-rf", "--one-file-system", path], check=True)


def timed(argv, log):
    """Runs argv; returns (status, wall seconds, cpu seconds)."""
    with open(log, "wb") as err:
        start = time.perf_counter()
        child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
        child.returncode = os.waitstatus_to_exitcode(status)
    return child.returncode, wall, usage.ru_utime + usage.ru_stime


def verify(bins, src, dst, report=20):
    argv = [os.path.join(bins, "bench_verify"), src, dst, "--report", str(report)]
    for name in TAG_ATTRIBUTES:
        argv += ["--ignore-root-xattr", name]
    out = subprocess.run(argv, capture_output=True, text=True, check=False)
    if out.returncode == 2:
        fail(f"bench_verify could not read the trees:\n{out.stderr}")
    return out.returncode == 0, out.stdout.strip()


def copy_once(contender, src, dest_parent, log):
    remove(dest_parent)
    os.makedirs(dest_parent)
    os.sync()
    dst = os.path.join(dest_parent, BUNDLE)
    status, wall, cpu = timed(contender.argv_for(src, dst), log)
    if status != 0:
        with open(log, errors="replace") as f:
            fail(f"{contender.label} exited with status {status}:\n{f.read()[-2000:]}")
    return dst, wall, cpu


def median(values):
    return statistics.median(values) if values else float("nan")


def parse_strace(path):
    """Returns (total calls, [(calls, seconds, name)]) from strace -c output."""
    rows, total = [], 0
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) < 5 or not fields[0].replace(".", "").isdigit():
                continue
            name, calls, seconds = fields[-1], int(fields[3]), float(fields[1])
            if name == "total":
                total = calls
            else:
                rows.append((calls, seconds, name))
    rows.sort(reverse=True)
    return total, rows


def strace_counts(contenders, src, work, entries):
    if shutil.which("strace") is None:
        print("\nstrace is not installed: no system call counts.")
        return {}
    print(f"\nSystem calls (strace -f -c), {entries} entries:")
    counts = {}
    for c in contenders:
        parent = os.path.join(work, "dst-strace")
        remove(parent)
        os.makedirs(parent)
        out = os.path.join(work, f"strace-{c.name}.txt")
        argv = ["strace", "-f", "-c", "-o", out] + c.argv_for(src, os.path.join(parent, BUNDLE))
        result = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, check=False)
        if result.returncode != 0:
            fail(f"strace of {c.label} failed: {result.stderr.decode(errors='replace')[-1000:]}")
        total, rows = parse_strace(out)
        counts[c.name] = {"total": total, "per_entry": total / entries,
                          "by_call": {name: n for n, _, name in rows}}
        top = ", ".join(f"{name} {n / entries:.2f}" for n, _, name in rows[:8])
        print(f"  {c.label:>14}: {total:8d} calls, {total / entries:6.2f} per entry  ({top})")
        print(f"  {'':>14}  full table: {out}")
    remove(os.path.join(work, "dst-strace"))
    return counts


def perf_by_syscall(data):
    """CPU milliseconds per system call (user space and faults apart) from a
    perf.data recorded with call graphs."""
    out = subprocess.run(["perf", "script", "-i", data, "-F", "period,ip,sym"],
                         capture_output=True, text=True, check=False).stdout
    ms = {}
    for block in out.split("\n\n"):
        lines = block.strip().splitlines()
        if len(lines) < 2:
            continue
        try:
            period = int(lines[0].split()[0])
        except ValueError:
            continue
        key = "(outside system calls)"
        for frame in lines[1:]:
            fields = frame.split()
            sym = fields[1] if len(fields) > 1 else ""
            for prefix in ("__x64_sys_", "__do_sys_", "__se_sys_"):
                if sym.startswith(prefix):
                    key = sym[len(prefix):]
                    break
            else:
                continue
            break
        ms[key] = ms.get(key, 0.0) + period / 1e6
    return ms


def profile(contenders, src, work, repeats):
    """perf record (cpu-clock, call graphs) of each contender, interleaved,
    `repeats` times; prints the median CPU time per system call."""
    if shutil.which("perf") is None:
        print("\nperf is not installed: no profile.")
        return {}
    parent = os.path.join(work, "dst-perf")
    runs = {c.name: [] for c in contenders}
    for _ in range(repeats):
        for c in contenders:
            remove(parent)
            os.makedirs(parent)
            os.sync()
            data = os.path.join(work, f"perf-{c.name}.data")
            rec = subprocess.run(["perf", "record", "-q", "-F", "4000", "-e", "cpu-clock", "-g", "-o", data]
                                 + c.argv_for(src, os.path.join(parent, BUNDLE)),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=False)
            if rec.returncode != 0:
                print(f"\nperf record of {c.label} failed: {rec.stderr.decode(errors='replace')[-500:]}")
                remove(parent)
                return {}
            runs[c.name].append(perf_by_syscall(data))
    remove(parent)
    keys = sorted({k for rs in runs.values() for r in rs for k in r},
                  key=lambda k: -median([r.get(k, 0.0) for r in runs[contenders[0].name]]))
    table = {n: {k: median([r.get(k, 0.0) for r in rs]) for k in keys} for n, rs in runs.items()}
    print(f"\nCPU time by system call (perf, cpu-clock at 4 kHz, median of {repeats} runs, ms; "
          "perf data of the last run in the work directory):")
    print("  " + f"{'':24}" + "".join(f"{c.label:>14}" for c in contenders))
    print("  " + f"{'total':24}" + "".join(f"{sum(table[c.name].values()):14.1f}" for c in contenders))
    for k in keys:
        if max(table[c.name][k] for c in contenders) < 1.0:
            continue
        print("  " + f"{k:24}" + "".join(f"{table[c.name][k]:14.1f}" for c in contenders))
    return table


def off_cpu(contenders, src, work):
    """Where each contender waits: a system-wide record of scheduler
    switches with call graphs, one copy each; prints the off-CPU time by
    system call and the kernel path of the longest waits."""
    if shutil.which("perf") is None:
        return {}
    parent = os.path.join(work, "dst-perf")
    data = os.path.join(work, "perf-sched.data")
    print("\nOff-CPU time by system call (perf record -a -e sched:sched_switch -g, one copy each):")
    result = {}
    for c in contenders:
        remove(parent)
        os.makedirs(parent)
        os.sync()
        argv = c.argv_for(src, os.path.join(parent, BUNDLE))
        comm = os.path.basename(argv[0])[:15]
        rec = subprocess.run(["perf", "record", "-q", "-a", "-e", "sched:sched_switch", "-g", "-o", data] + argv,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=False)
        if rec.returncode != 0:
            print(f"  perf record of {c.label} failed: {rec.stderr.decode(errors='replace')[-300:]}")
            return result
        out = subprocess.run(["perf", "script", "-i", data, "-F", "comm,tid,time,event,trace,ip,sym"],
                             capture_output=True, text=True, check=False).stdout
        pending, waits, paths = {}, {}, {}
        for block in out.split("\n\n"):
            lines = block.strip().splitlines()
            m = re.search(r"\s(\d+\.\d+):\s+sched:sched_switch:.*prev_comm=(.+?) prev_pid=(\d+) .*"
                          r"prev_state=(\S+) ==> next_comm=(.+?) next_pid=(\d+)", lines[0]) if lines else None
            if not m:
                continue
            t = float(m.group(1))
            if m.group(2) == comm:
                frames = [f.split()[1] for f in lines[1:] if len(f.split()) > 1]
                call = "(outside system calls)"
                for f in frames:
                    if f.startswith(("__x64_sys_", "__do_sys_")):
                        call = f.split("_sys_", 1)[1]
                        break
                path = " < ".join(f for f in frames if not f.startswith(("__schedule", "schedule", "finish_task")))
                pending[m.group(3)] = (t, call, " < ".join(path.split(" < ")[:7]))
            if m.group(5) == comm and m.group(6) in pending:
                t0, call, path = pending.pop(m.group(6))
                waits[call] = waits.get(call, 0.0) + (t - t0) * 1000
                paths.setdefault(call, {})
                paths[call][path] = paths[call].get(path, 0.0) + (t - t0) * 1000
        total = sum(waits.values())
        result[c.name] = waits
        top = sorted(waits.items(), key=lambda kv: -kv[1])[:3]
        print(f"  {c.label:>14}: {total:7.1f} ms off CPU; " + ", ".join(f"{k} {v:.1f} ms" for k, v in top))
        if top and top[0][1] >= 1.0:
            path, ms = max(paths[top[0][0]].items(), key=lambda kv: kv[1])
            print(f"  {'':>14}  {ms:.1f} ms in {path}")
    remove(parent)
    return result


def bench_scale(args, scale, bins, contenders, work):
    src_root = os.path.join(work, f"src-{scale:g}")
    remove(src_root)
    gen = [os.path.join(bins, "bench_generate"), src_root, "--scale", str(scale)]
    if args.small:
        gen.append("--small")
    subprocess.run(gen, check=True, stdout=subprocess.DEVNULL)
    os.sync()
    src = os.path.join(src_root, BUNDLE)
    entries, data = count_tree(src)
    print(f"\n=== scale {scale:g}: {entries} entries, {data / 2**20:.1f} MiB of data ===")

    logs = os.path.join(work, "logs")
    os.makedirs(logs, exist_ok=True)
    faithful = True
    names = [c.name for c in contenders]

    # Warm-up: one untimed copy each, checked.
    for c in contenders:
        dst, _, _ = copy_once(c, src, os.path.join(work, "dst-" + c.name), os.path.join(logs, c.name + ".log"))
        ok, text = verify(bins, src, dst)
        if c.name in ("tool", "base"):
            print(f"check of {c.label}'s copy: {'faithful' if ok else 'NOT FAITHFUL'}")
            if not ok:
                print(text)
                faithful = False
                if not args.allow_unfaithful:
                    fail("the tool's copy is not faithful: no figures")
        elif c.name in ("cp", "cpsync"):
            print(f"check of {c.label}'s copy: {'faithful' if ok else 'differs'}")
            if not ok:
                print(text)
        else:
            if ok:
                fail("bench_verify passed the data-only copy: the check is broken")
            print(f"check of the lower bound's copy: differs, as it must "
                  f"({text.splitlines()[-1].split(', ')[-1]})")
        remove(os.path.dirname(dst))

    rounds = []
    for i in range(args.pairs):
        # Every rotation, forwards then backwards: A B C, C B A, B C A, ...
        k = (i // 2) % len(contenders)
        order = contenders[k:] + contenders[:k]
        if i % 2:
            order.reverse()
        row = {"order": [c.name for c in order]}
        for c in order:
            dst, wall, cpu = copy_once(c, src, os.path.join(work, "dst-" + c.name),
                                       os.path.join(logs, c.name + ".log"))
            if c.name in ("tool", "base"):
                ok, text = verify(bins, src, dst)
                if not ok:
                    print(text)
                    faithful = False
                    if not args.allow_unfaithful:
                        fail(f"round {i + 1}: the tool's copy is not faithful: no figures")
            row[c.name] = (wall, cpu)
            remove(os.path.dirname(dst))
        rounds.append(row)

    print("\nround  order                  " + "".join(f"{n + ' wall/cpu':>20}" for n in names)
          + ("   tool/cp wall  cpu" if "cp" in names and "tool" in names else "")
          + ("   tool/cpsync wall" if "cpsync" in names and "tool" in names else "")
          + ("   lower/cp wall" if "cp" in names and "lower" in names else ""))
    for i, r in enumerate(rounds):
        line = f"{i + 1:5d}  {' '.join(r['order']):<22} " + "".join(
            f"{r[n][0] * 1000:10.1f}/{r[n][1] * 1000:7.1f}ms" for n in names)
        if "cp" in names and "tool" in names:
            line += f"   {r['tool'][0] / r['cp'][0]:8.3f} {r['tool'][1] / r['cp'][1]:6.3f}"
        if "cpsync" in names and "tool" in names:
            line += f"   {r['tool'][0] / r['cpsync'][0]:12.3f}"
        if "cp" in names and "lower" in names:
            line += f"   {r['lower'][0] / r['cp'][0]:8.3f}"
        print(line)

    result = {"scale": scale, "entries": entries, "data_bytes": data, "faithful": faithful,
              "rounds": rounds, "median": {}, "ratio": {}}
    print("\nmedians        wall ms    cpu ms   wall us/entry")
    for n in names:
        wall = median([r[n][0] for r in rounds])
        cpu = median([r[n][1] for r in rounds])
        result["median"][n] = {"wall": wall, "cpu": cpu}
        label = next(c.label for c in contenders if c.name == n)
        print(f"  {label:>12} {wall * 1000:8.1f}  {cpu * 1000:8.1f}   {wall * 1e6 / entries:8.1f}")
    if "cp" in names:
        print("median of the pair-by-pair ratios to cp -a:   wall    cpu")
        for n in names:
            if n == "cp":
                continue
            rw = median([r[n][0] / r["cp"][0] for r in rounds])
            rc = median([r[n][1] / r["cp"][1] for r in rounds])
            result["ratio"][n] = {"wall": rw, "cpu": rc}
            label = next(c.label for c in contenders if c.name == n)
            mark = "" if faithful or n != "tool" else "   (copy NOT faithful)"
            print(f"  {label:>12}                                {rw:6.3f} {rc:6.3f}{mark}")
    # The pairs besides those with cp -a: the durable tool against the peer
    # that makes the same promise, against another build of itself, and
    # against the lower bound.
    for n, peer, key in (("tool", "cpsync", "tool_to_cpsync"), ("tool", "base", "tool_to_base"),
                         ("tool", "lower", "tool_to_lower")):
        if n not in names or peer not in names:
            continue
        walls = [r[n][0] / r[peer][0] for r in rounds]
        rw = median(walls)
        rc = median([r[n][1] / r[peer][1] for r in rounds])
        result["ratio"][key] = {"wall": rw, "cpu": rc, "wall_max": max(walls)}
        label = next(c.label for c in contenders if c.name == peer)
        print(f"  tool / {label:<38} {rw:6.3f} {rc:6.3f}   (wall {min(walls):.3f} to {max(walls):.3f})")

    if not args.no_strace:
        result["syscalls"] = strace_counts(contenders, src, work, entries)
    if args.profile:
        result["profile_ms"] = profile(contenders, src, work, args.profile_runs)
        result["off_cpu_ms"] = off_cpu(contenders, src, work)
    remove(src_root)
    return result


def main():
    args = parse_args()
    if os.geteuid() != 0:
        fail("run as root: the generator sets owners and the tool copies them")
    if args.quick:
        args.pairs = 1
    tool = os.path.abspath(args.tool)
    bins = os.path.abspath(args.bin_dir or os.path.join(os.path.dirname(tool), "bench"))
    for b in ("bench_generate", "bench_lower_bound", "bench_verify"):
        if not os.access(os.path.join(bins, b), os.X_OK):
            fail(f"{b} not found in {bins} (build the bench targets, or give --bin-dir)")
    all_contenders = {
        "tool": Contender("tool", "package_copy", lambda s, d: [tool, s, d]),
        "cp": Contender("cp", "cp -a", lambda s, d: ["cp", "-a", s, d]),
        "cpsync": Contender("cpsync", "cp -a && sync -f",
                            lambda s, d: ["sh", "-c", 'cp -a "$1" "$2" && sync -f "$2"', "sh", s, d]),
        "lower": Contender("lower", "lower bound", lambda s, d: [os.path.join(bins, "bench_lower_bound"), s, d]),
    }
    only = args.only.split(",")
    if args.baseline:
        baseline = os.path.abspath(args.baseline)
        if not os.access(baseline, os.X_OK):
            fail(f"{baseline} not found")
        all_contenders["base"] = Contender("base", "baseline", lambda s, d: [baseline, s, d])
        if "base" not in only:
            only.append("base")
    try:
        contenders = [all_contenders[n] for n in only]
    except KeyError as e:
        fail(f"unknown contender {e}" + (" (base needs --baseline)" if "base" in str(e) else ""))
    if "tool" in only and not os.access(tool, os.X_OK):
        fail(f"{tool} not found (build it, or give --tool)")
    scales = [float(s) for s in args.scales.split(",")]

    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    info = machine()
    info["file_system"] = fs_type(os.path.realpath(work))
    print(f"machine: {info['cpus']} CPUs, Linux {info['kernel']}, {info['cp']}")
    print(f"work directory: {work} on {info['file_system']}; warm cache")
    print(f"tool: {tool} (commit {info['commit']}); rounds per scale: {args.pairs}")
    if args.baseline:
        print(f"baseline: {os.path.abspath(args.baseline)}")

    results = [bench_scale(args, s, bins, contenders, work) for s in scales]

    if len(results) > 1:
        print("\nGrowth (median wall time; per entry; marginal cost of each added entry):")
        print("  scale  entries " + "".join(f"{n:>30}" for n in (c.name for c in contenders)))
        prev = None
        for r in results:
            line = f"  {r['scale']:5g} {r['entries']:8d} "
            for c in contenders:
                wall = r["median"][c.name]["wall"]
                marginal = ""
                if prev is not None:
                    added = r["entries"] - prev["entries"]
                    if added:
                        marginal = f" +{(wall - prev['median'][c.name]['wall']) * 1e6 / added:6.1f}us"
                line += f"{wall * 1000:9.1f}ms {wall * 1e6 / r['entries']:6.1f}us{marginal:>11}"
            print(line)
            prev = r
        if not args.no_strace and all(r.get("syscalls") for r in results):
            print("  system calls per entry: " + "; ".join(
                f"scale {r['scale']:g}: " + ", ".join(f"{n} {v['per_entry']:.2f}" for n, v in r["syscalls"].items())
                for r in results))

    if args.json:
        with open(args.json, "w") as f:
            json.dump({"machine": info, "results": results}, f, indent=1)
    if args.clean:
        remove(work)
    if not all(r["faithful"] for r in results):
        print("\nThe tool's copy was NOT faithful: its figures do not count.")
        sys.exit(1)


if __name__ == "__main__":
    main()
