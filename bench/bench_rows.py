# Shared by the bench/*_rows.sh scripts: Google Benchmark JSON runs, their
# medians and the machine's CPU model.
import glob
import json
import os
import statistics


def load_runs(pattern):
    """One {name: benchmark} per JSON file matching `pattern`, in name order;
    names lose Google Benchmark's "/iterations:N" suffix."""
    runs = []
    for f in sorted(glob.glob(pattern)):
        try:
            with open(f) as fh:
                runs.append({b["name"].split("/iterations:")[0]: b for b in json.load(fh)["benchmarks"]})
        except (ValueError, KeyError):
            print(f"(no figures in {os.path.basename(f)})")
    return runs


def kernel_set(pattern):
    """The kernel set the runs matching `pattern` report ("scalar", "sse2",
    "avx2", "avx512"; several joined by "/" if they disagree)."""
    seen = []
    for f in sorted(glob.glob(pattern)):
        try:
            with open(f) as fh:
                k = json.load(fh).get("context", {}).get("kernels")
        except ValueError:
            k = None
        if k and k not in seen:
            seen.append(k)
    return "/".join(seen) if seen else "unknown"


def med(runs, name, counter):
    vals = [r[name][counter] for r in runs if name in r and counter in r[name]]
    return statistics.median(vals) if vals else None


def cpu_model():
    with open("/proc/cpuinfo") as fh:
        for line in fh:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown CPU"


def mpd_client(sock_path):
    """A command function on MPD's unix socket: cmd("status") -> {key: value};
    an ACK ends the script with MPD's answer."""
    import socket
    s = socket.socket(socket.AF_UNIX)
    s.connect(sock_path)
    f = s.makefile("rw")
    f.readline()  # greeting

    def cmd(c):
        f.write(c + "\n")
        f.flush()
        res = {}
        while True:
            line = f.readline()
            if not line or line.startswith("OK") or line.startswith("ACK"):
                if line.startswith("ACK"):
                    raise SystemExit(f"mpd: {c}: {line.strip()}")
                return res
            k, _, v = line.rstrip("\n").partition(": ")
            res[k] = v

    return cmd
