#!/usr/bin/python3
"""Load-to-first-sample of a local FLAC: the web remote's play_path to the
first sample at the device, for the real player on the exclusive route (a
virtual endpoint that records what it gets, at real time) and on the shared
route (SDL's disk driver), beside MPD's play to the first byte at its fifo
output, the same file, in the same run. Runs inside a private network
namespace (load_first_sample.sh sets it up). Prints one line per run and the
medians.

usage: load_first_sample.py PLAYER [runs] [BEFORE_PLAYER]
BEFORE_PLAYER, when given, is an older build measured the same way, each of
its runs right after one of PLAYER's."""
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_rows import mpd_client  # noqa: E402
from dlna_first_sample import first_sound, wait_for, write_flac  # noqa: E402

WEB_PORT = 18080


def post(cmd):
    body = json.dumps(cmd).encode()
    s = socket.create_connection(("127.0.0.1", WEB_PORT), timeout=5)
    s.sendall(b"POST /api/cmd HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
    answer = b""
    while True:
        part = s.recv(4096)
        if not part:
            break
        answer += part
    s.close()
    if not answer.startswith(b"HTTP/1.1 200"):
        raise SystemExit("web remote refused %s: %r" % (cmd, answer[:80]))


class Player:
    def __init__(self, exe, work, media, route):
        self.home = os.path.join(work, "home-" + route)
        os.makedirs(self.home)
        self.cap = os.path.join(self.home, "dac.raw")
        with open(os.path.join(self.home, "Config.cfg"), "w") as f:
            f.write("output_device=%d\noutput_mode=0\nwasapi_device=Capture DAC\nweb_enabled=1\nweb_mdns=0\n"
                    "web_browse=1\nweb_browse_roots=%s\n" % (2 if route == "exclusive" else 0, media))
        env = dict(os.environ, SDL_VIDEODRIVER="dummy", SONAVEIL_HOME=self.home, SONAVEIL_SPLASH_MS="0",
                   SONAVEIL_ALSA_ENDPOINTS="none", SONAVEIL_DLNA_HTTP_PORT="0", SONAVEIL_DLNA_SSDP_PORT="0",
                   SONAVEIL_WEB_PORT=str(WEB_PORT), VIDOVOD_ODORIZ_NO_AIRPLAY="1",
                   SONAVEIL_ARTWORK_BASE="http://127.0.0.1:9")
        if route == "exclusive":
            env.update(SDL_AUDIODRIVER="dummy",
                       SONAVEIL_VIRTUAL_ENDPOINTS="Capture DAC,default,formats=f32,speed=1,file=" + self.cap)
        else:
            env.update(SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=self.cap, SONAVEIL_VIRTUAL_ENDPOINTS="")
        self.proc = subprocess.Popen([exe, "--log"], env=env, cwd=self.home, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        log = os.path.join(self.home, "Sonaveil.log")
        if not wait_for(lambda: os.path.exists(log) and "[Web] console live" in open(log, errors="replace").read(),
                        30):
            self.stop()
            raise SystemExit("the player's web remote did not start")

    def first_sample_ms(self, path):
        offset = os.path.getsize(self.cap) if os.path.exists(self.cap) else 0
        t0 = time.monotonic()
        post({"op": "play_path", "p": path})
        at = -1
        while at < 0 and time.monotonic() - t0 < 10:
            if os.path.exists(self.cap) and os.path.getsize(self.cap) < offset:
                offset = 0  # the device reopened after a rest: its file started over
            at = first_sound(self.cap, offset)
            if at < 0:
                time.sleep(0.0005)
        ms = (time.monotonic() - t0) * 1000.0
        post({"op": "stop"})
        time.sleep(1.0)  # the device's queue plays out
        return ms if at >= 0 else None

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def mpd_runs(work, name, runs):
    """MPD's play to the first byte of sound at its fifo output."""
    mpd = shutil.which("mpd")
    if not mpd:
        return None
    d = os.path.join(work, "mpd")
    os.makedirs(d)
    fifo = os.path.join(d, "out.fifo")
    os.mkfifo(fifo)
    conf = os.path.join(d, "mpd.conf")
    with open(conf, "w") as f:
        f.write('music_directory "%s"\ndb_file "%s/db"\nlog_file "%s/log"\npid_file "%s/pid"\n'
                'bind_to_address "%s/sock"\naudio_output {\n type "fifo"\n name "fifo"\n path "%s"\n'
                ' format "44100:16:2"\n}\n' % (os.path.join(work, "media"), d, d, d, d, fifo))
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    proc = subprocess.Popen([mpd, "--no-daemon", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    times = []
    try:
        if not wait_for(lambda: os.path.exists(d + "/sock"), 20):
            return None
        cmd = mpd_client(d + "/sock")

        cmd("update")
        wait_for(lambda: "updating_db" not in cmd("status"), 20)

        def drain():
            try:
                while os.read(reader, 65536):
                    pass
            except BlockingIOError:
                pass

        for _ in range(runs):
            cmd("stop")
            cmd("clear")
            cmd('add "%s"' % name)
            time.sleep(0.3)
            drain()
            t0 = time.monotonic()
            cmd("play")
            got = None
            while got is None and time.monotonic() - t0 < 10:
                try:
                    data = os.read(reader, 65536)
                except BlockingIOError:
                    data = b""
                if data.strip(b"\0"):
                    got = (time.monotonic() - t0) * 1000.0
                elif not data:
                    time.sleep(0.0005)
            times.append(got)
            cmd("stop")
            time.sleep(0.3)
            drain()
    finally:
        proc.terminate()
        proc.wait(20)
        os.close(reader)
    return times


def med(xs):
    xs = [x for x in xs if x is not None]
    return ("%.0f ms" % statistics.median(xs)) if xs else "no sound"


def main():
    exe = os.path.realpath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    before = os.path.realpath(sys.argv[3]) if len(sys.argv) > 3 else None
    work = tempfile.mkdtemp(prefix="load_bench_")
    try:
        media = os.path.join(work, "media")
        os.makedirs(media)
        track = os.path.join(media, "track.flac")
        write_flac(track, 4)
        rows = []
        for route in ("exclusive", "shared"):
            for tag, binary in (("after", exe), ("before", before)):
                if not binary:
                    continue
                os.makedirs(os.path.join(work, tag), exist_ok=True)
                p = Player(binary, os.path.join(work, tag), media, route)
                try:
                    times = [p.first_sample_ms(track) for _ in range(runs)]
                finally:
                    p.stop()
                print("player %-6s %-9s: %s" % (tag, route, ", ".join("%.0f" % t if t else "-" for t in times)),
                      flush=True)
                rows.append((tag, route, times))
        anchor = mpd_runs(work, "track.flac", runs)
        if anchor is not None:
            print("mpd (fifo output)   : %s" % ", ".join("%.0f" % t if t else "-" for t in anchor), flush=True)
        print("load-to-first-sample of a local FLAC, medians of %d runs (web play_path to the first sample):" % runs)
        for tag, route, times in rows:
            print("  Sonaveil %-6s %-9s route: %s" % (tag, route, med(times)))
        print("  MPD, same file, play to the first byte at its fifo output: %s"
              % (med(anchor) if anchor is not None else "not measured (mpd not installed)"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
