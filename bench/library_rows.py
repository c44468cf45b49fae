#!/usr/bin/env python3
"""The library and web remote rows beside MPD, in one run on one machine.

Scanning: libraries of 1k, 10k and 50k tagged FLAC files (written here: one
small template from ffmpeg, its Vorbis comment rewritten per file). For each
size the player's library (web_test_host, the library and the console without
the window) indexes the folder from nothing and then again from its cache;
MPD (its own config, socket and database in a temporary folder) runs its
first database update and then an update of the unchanged folder. Wall time
to the end of the scan and the peak resident memory of each process.

Serving, on the 50k library with both servers up: 50 concurrent keep-alive
clients (ab from apache2-utils) on the console's status, album list, artist
list and two searches; the same question count to MPD over its socket
(status, list album, list artist, search), 50 connections at once; and the
status again with 20 idle connections held open. p50 / p99 / max in ms,
resets and time-outs.

Each server runs pinned to one CPU (SONAVEIL_BENCH_CPU, default the last
this process may use); the load tools run on the others.

usage: bench/library_rows.py HOST [BEFORE_HOST] [--sizes 1000,10000,50000]
  HOST         build-test/tests/web_test_host of this tree
  BEFORE_HOST  the same program built from an older tree: its rows are
               measured in the same run, right after this tree's
"""
import argparse
import os
import re
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

# ---- the library -------------------------------------------------------------


def flac_template(work):
    path = os.path.join(work, "template.flac")
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t", "0.2",
                    "-c:a", "flac", "-y", path], check=True)
    data = open(path, "rb").read()
    assert data[:4] == b"fLaC"
    pos, streaminfo = 4, None
    while True:
        head = data[pos]
        kind, length = head & 0x7F, int.from_bytes(data[pos + 1:pos + 4], "big")
        if kind == 0:
            streaminfo = data[pos + 4:pos + 4 + length]
        pos += 4 + length
        if head & 0x80:
            break
    return streaminfo, data[pos:]


def flac_bytes(streaminfo, frames, tags):
    vendor = b"bench"
    body = struct.pack("<I", len(vendor)) + vendor + struct.pack("<I", len(tags))
    for k, v in tags:
        entry = (k + "=" + v).encode()
        body += struct.pack("<I", len(entry)) + entry
    out = b"fLaC" + bytes([0]) + len(streaminfo).to_bytes(3, "big") + streaminfo
    out += bytes([0x80 | 4]) + len(body).to_bytes(3, "big") + body
    return out + frames


def make_library(root, n, streaminfo, frames):
    """n files: albums of 10 tracks, 100 albums per artist folder."""
    for i in range(n):
        album, track = i // 10, i % 10 + 1
        artist = album // 10
        folder = os.path.join(root, f"Artist {artist}", f"Album {album}")
        if track == 1:
            os.makedirs(folder, exist_ok=True)
        tags = [("TITLE", f"Song {i} of the bench"), ("ARTIST", f"Artist {artist}"), ("ALBUM", f"Album {album}"),
                ("TRACKNUMBER", str(track)), ("DATE", "2020")]
        with open(os.path.join(folder, f"{track:02d} Song {i}.flac"), "wb") as f:
            f.write(flac_bytes(streaminfo, frames, tags))


# ---- processes ---------------------------------------------------------------


def peak_rss_mb(pid):
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return float("nan")


def stop(p):
    if p and p.poll() is None:
        p.terminate()
        try:
            p.wait(20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


class Host:
    """web_test_host serving one library folder; scans it before it serves."""

    def __init__(self, exe, cpu, work, music, port):
        self.exe, self.cpu, self.work, self.music, self.port = exe, cpu, work, music, port
        self.p = None

    def start(self):
        ready = os.path.join(self.work, "ready")
        if os.path.exists(ready):
            os.remove(ready)
        t0 = time.monotonic()
        self.p = subprocess.Popen(["taskset", "-c", str(self.cpu), self.exe, "serve", "--dir", self.work, "--music",
                                   self.music, "--port", str(self.port), "--ready", ready],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while not os.path.exists(ready):
            if self.p.poll() is not None:
                raise SystemExit(f"web_test_host ended with {self.p.returncode}")
            time.sleep(0.005)
        return time.monotonic() - t0, peak_rss_mb(self.p.pid)

    def stop(self):
        stop(self.p)
        self.p = None


class Mpd:
    def __init__(self, cpu, work, music):
        self.cpu, self.work, self.music = cpu, work, music
        self.sock = os.path.join(work, "mpd.sock")
        self.p = None

    def start(self):
        conf = os.path.join(self.work, "mpd.conf")
        with open(conf, "w") as f:
            f.write(f'music_directory "{self.music}"\ndb_file "{self.work}/mpd.db"\nlog_file "{self.work}/mpd.log"\n'
                    f'pid_file "{self.work}/mpd.pid"\nstate_file "{self.work}/mpd.state"\n'
                    f'bind_to_address "{self.sock}"\nmax_connections "200"\n'
                    f'audio_output {{\n type "null"\n name "null"\n}}\n')
        if os.path.exists(self.sock):
            os.remove(self.sock)
        t0 = time.monotonic()
        self.p = subprocess.Popen(["taskset", "-c", str(self.cpu), "mpd", "--no-daemon", conf],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while True:
            if self.p.poll() is not None:
                raise SystemExit("mpd ended early: " + open(os.path.join(self.work, "mpd.log")).read()[-300:])
            try:
                self.connect().close()
                break
            except OSError:
                time.sleep(0.005)
        self.wait_updated()
        return time.monotonic() - t0, peak_rss_mb(self.p.pid)

    def ask(self, s, command):
        s.sendall((command + "\n").encode())
        buf = b""
        while not (buf.endswith(b"OK\n") or b"\nACK " in buf or buf.startswith(b"ACK ")):
            buf += s.recv(65536)
        return buf.decode(errors="replace")

    def connect(self):
        s = socket.socket(socket.AF_UNIX)
        s.connect(self.sock)
        s.recv(64)  # greeting
        return s

    def wait_updated(self):
        s = self.connect()
        while "updating_db" in self.ask(s, "status"):
            time.sleep(0.005)
        s.close()

    def update(self):
        s = self.connect()
        t0 = time.monotonic()
        self.ask(s, "update")
        s.close()
        self.wait_updated()
        return time.monotonic() - t0, peak_rss_mb(self.p.pid)

    def stop(self):
        stop(self.p)
        self.p = None


# ---- load --------------------------------------------------------------------


def ab(url, n, c, cpus):
    cmd = ["taskset", "-c", cpus, "ab", "-q", "-k", "-r", "-s", "10", "-t", "60", "-n", str(n), "-c", str(c), url]
    r = subprocess.run(cmd, capture_output=True, text=True)
    out = r.stdout
    pct = dict((int(a), int(b)) for a, b in re.findall(r"^\s+(\d+)%\s+(\d+)", out, re.M))
    # Length "failures" are replies of another length (the status moves on).
    f = re.search(r"Failed requests:\s+(\d+)(?:\s+\(Connect: (\d+), Receive: (\d+), Length: (\d+), Exceptions: (\d+)\))?",
                  out)
    failed = 0 if not f else (int(f[1]) - int(f[4] or 0))
    complete = int((re.search(r"Complete requests:\s+(\d+)", out) or [0, 0])[1])
    non2xx = int((re.search(r"Non-2xx responses:\s+(\d+)", out) or [0, 0])[1])
    return {"p50": pct.get(50), "p99": pct.get(99), "max": pct.get(100), "done": complete,
            "bad": failed + non2xx + (n - complete), "err": r.stderr.strip()[-200:]}


def mpd_load(sock, command, n, c):
    """n questions over c connections at once (threads: the waits release the
    interpreter)."""
    import threading
    lat, bad, lock = [], [0], threading.Lock()

    def one(k):
        try:
            s = socket.socket(socket.AF_UNIX)
            s.connect(sock)  # blocking: a full listen queue is waited out, not failed
            s.settimeout(10)
            f = s.makefile("rb")
            f.readline()
            mine = []
            for _ in range(k):
                t0 = time.monotonic()
                s.sendall((command + "\n").encode())
                while True:
                    line = f.readline()
                    if not line:
                        raise OSError("closed")
                    if line == b"OK\n" or line.startswith(b"ACK"):
                        break
                mine.append((time.monotonic() - t0) * 1000)
            s.close()
        except OSError:
            with lock:
                bad[0] += 1
            return
        with lock:
            lat.extend(mine)

    threads = [threading.Thread(target=one, args=(n // c,)) for _ in range(c)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    lat.sort()
    q = lambda f: lat[min(len(lat) - 1, int(f * len(lat)))] if lat else float("nan")
    return {"p50": round(q(0.5), 1), "p99": round(q(0.99), 1), "max": round(lat[-1], 1) if lat else None,
            "done": len(lat), "bad": bad[0]}


# ---- the run -----------------------------------------------------------------


def main():
    # Only loopback: the run goes into a private network namespace of its own.
    if os.environ.get("SONAVEIL_ROWS_NETNS") != "1":
        env = dict(os.environ, SONAVEIL_ROWS_NETNS="1")
        os.execvpe("unshare", ["unshare", "-rn", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', sys.executable,
                               os.path.abspath(__file__)] + sys.argv[1:], env)
    ap = argparse.ArgumentParser()
    ap.add_argument("host")
    ap.add_argument("before", nargs="?")
    ap.add_argument("--sizes", default="1000,10000,50000")
    ap.add_argument("--requests", type=int, default=2000)
    a = ap.parse_args()
    for tool in ("ab", "mpd", "ffmpeg", "taskset"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is needed (scripts/setup.sh)")
    cpus = sorted(os.sched_getaffinity(0))
    cpu = int(os.environ.get("SONAVEIL_BENCH_CPU", cpus[-1]))
    load_cpus = ",".join(str(c) for c in cpus if c != cpu)
    hosts = [("after", a.host)] + ([("before", a.before)] if a.before else [])
    work = tempfile.mkdtemp(prefix="sonaveil_library_rows_")
    try:
        streaminfo, frames = flac_template(work)
        print(f"server CPU {cpu}, load CPUs {load_cpus}")
        print("\nscan                      files   seconds   peak MB   (from cache: seconds)")
        sizes = [int(x) for x in a.sizes.split(",")]
        for n in sizes:
            music = os.path.join(work, f"music{n}")
            make_library(music, n, streaminfo, frames)
            subprocess.run(["sync"])
            for tag, exe in hosts:
                d = os.path.join(work, f"{tag}{n}")
                shutil.rmtree(d, ignore_errors=True)
                os.makedirs(d)
                h = Host(exe, cpu, d, music, free_port())
                cold, mem = h.start()
                h.stop()
                warm, _ = h.start()
                h.stop()
                print(f"  player ({tag:6})     {n:7d}   {cold:7.3f}   {mem:7.1f}   ({warm:.3f})")
            d = os.path.join(work, f"mpd{n}")
            os.makedirs(d)
            m = Mpd(cpu, d, music)
            cold, mem = m.start()
            warm, _ = m.update()
            m.stop()
            print(f"  MPD                 {n:7d}   {cold:7.3f}   {mem:7.1f}   ({warm:.3f})")
        n = sizes[-1]
        music = os.path.join(work, f"music{n}")
        print(f"\nserving at {n} files, {a.requests} requests, 50 clients: p50 / p99 / max ms, failed")
        queries = [("status", "/api/state", "status"), ("album list", "/api/lib/albums?from=400&count=400",
                                                         "list album"),
                   ("artist list", "/api/lib/artists", "list artist"),
                   ("search, no match", "/api/lib/search?q=zzqx", 'search any "zzqx"'),
                   ("search, 60 hits", "/api/lib/search?q=song+1", 'search any "song 1"')]
        for tag, exe in hosts:
            d = os.path.join(work, f"{tag}{n}")
            h = Host(exe, cpu, d, music, free_port())
            h.start()
            base = f"http://127.0.0.1:{h.port}"
            for name, path, _ in queries:
                r = ab(base + path, a.requests, 50, load_cpus)
                print(f"  player ({tag:6}) {name:18} {r['p50']} / {r['p99']} / {r['max']}   failed {r['bad']}")
            idle = [socket.create_connection(("127.0.0.1", h.port)) for _ in range(20)]
            r = ab(base + "/api/state", a.requests, 50, load_cpus)
            print(f"  player ({tag:6}) {'status, 20 idle':18} {r['p50']} / {r['p99']} / {r['max']}   failed {r['bad']}")
            for s in idle:
                s.close()
            h.stop()
        d = os.path.join(work, f"mpd{n}")
        m = Mpd(cpu, d, music)
        m.start()
        for name, _, command in queries:
            r = mpd_load(m.sock, command, a.requests, 50)
            print(f"  MPD             {name:18} {r['p50']} / {r['p99']} / {r['max']}   failed connections {r['bad']}")
        m.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


if __name__ == "__main__":
    main()
