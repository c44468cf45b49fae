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


def med(runs, name, counter):
    vals = [r[name][counter] for r in runs if name in r and counter in r[name]]
    return statistics.median(vals) if vals else None


def kernel_set(pattern):
    """The kernel set the runs matching `pattern` report (their "kernels"
    context; several names joined when they differ), or "n/a"."""
    names = []
    for f in sorted(glob.glob(pattern)):
        try:
            with open(f) as fh:
                k = json.load(fh).get("context", {}).get("kernels")
        except ValueError:
            continue
        if k and k not in names:
            names.append(k)
    return "/".join(names) if names else "n/a"


def cpu_model():
    with open("/proc/cpuinfo") as fh:
        for line in fh:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown CPU"


class Mpd:
    """An MPD started by a bench script (its own folder and unix socket),
    driven over its protocol; CPU and memory read from /proc."""

    def __init__(self, out, pid):
        import socket
        import time
        self.pid = pid
        self.tick = os.sysconf("SC_CLK_TCK")
        deadline = time.time() + 20
        while not os.path.exists(f"{out}/mpd.sock"):
            if time.time() > deadline:
                raise SystemExit("mpd did not open its socket")
            time.sleep(0.05)
        s = socket.socket(socket.AF_UNIX)
        s.connect(f"{out}/mpd.sock")
        self.f = s.makefile("rw")
        self.f.readline()  # greeting

    def cpu(self):
        """CPU seconds of the whole process (clock ticks of /proc)."""
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / self.tick

    def rss_mb(self):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
        return None

    def cmd(self, c):
        return mpd_command(self.f, c)

    def update(self):
        import time
        self.cmd("update")
        deadline = time.time() + 20
        while "updating_db" in self.cmd("status"):
            if time.time() > deadline:
                raise SystemExit("mpd did not finish its update")
            time.sleep(0.05)


def mpd_command(f, c):
    """One MPD command on a connection's file: {key: value}; an ACK ends the
    script with MPD's answer."""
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


def mpd_client(sock_path):
    """A command function on MPD's unix socket: cmd("status") -> {key: value}."""
    import socket
    s = socket.socket(socket.AF_UNIX)
    s.connect(sock_path)
    f = s.makefile("rw")
    f.readline()  # greeting
    return lambda c: mpd_command(f, c)
