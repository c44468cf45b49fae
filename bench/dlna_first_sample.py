#!/usr/bin/python3
"""Time from SetAVTransportURI + Play to the first sample at the endpoint, for
a FLAC on a local-network media server. Runs inside a private network
namespace (dlna_first_sample.sh sets it up): minidlna serves a generated FLAC,
the real player plays to a virtual endpoint that records what it gets, and the
GUPnP remote of the tests pushes the track again and again. Prints one line
per run and the median."""
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "core"))
import dlna_remote  # noqa: E402


def crc8(data):
    c = 0
    for b in data:
        c ^= b
        for _ in range(8):
            c = ((c << 1) ^ 0x07) & 0xFF if c & 0x80 else (c << 1) & 0xFF
    return c


def crc16(data):
    c = 0
    for b in data:
        c ^= b << 8
        for _ in range(8):
            c = ((c << 1) ^ 0x8005) & 0xFFFF if c & 0x8000 else (c << 1) & 0xFFFF
    return c


def utf8_number(n):
    if n < 0x80:
        return bytes([n])
    out, bits = [], n
    count = 2 if n < 0x800 else 3 if n < 0x10000 else 4
    for _ in range(count - 1):
        out.insert(0, 0x80 | (bits & 0x3F))
        bits >>= 6
    return bytes([((0xFF << (8 - count)) & 0xFF) | bits] + out)


def write_flac(path, seconds, rate=44100):
    """16-bit stereo FLAC with verbatim subframes: a 1 kHz square wave."""
    total = seconds * rate
    block = 4096
    out = bytearray(b"fLaC")
    info = struct.pack(">HH", block, block) + b"\0" * 6
    # rate (20 bits), channels - 1 (3), bits - 1 (5), total samples (36); no MD5
    info += ((((rate << 8) | (1 << 5) | 15) << 36) | total).to_bytes(8, "big") + b"\0" * 16
    out += bytes([0x80, 0, 0, len(info)]) + info
    for frame, start in enumerate(range(0, total, block)):
        n = min(block, total - start)
        head = bytearray(b"\xFF\xF8")
        head.append((0xC if n == block else 0x7) << 4 | 0x9)
        head.append(0x1 << 4 | 0x4 << 1)
        head += utf8_number(frame)
        if n != block:
            head += struct.pack(">H", n - 1)
        head.append(crc8(head))
        body = bytearray()
        for ch in range(2):
            body.append(0x02)  # verbatim
            for i in range(n):
                v = 8000 if ((start + i) // 22) % 2 else -8000
                body += struct.pack(">h", v if ch == 0 else -v)
        frame_bytes = head + body
        out += frame_bytes + struct.pack(">H", crc16(frame_bytes))
    with open(path, "wb") as f:
        f.write(out)


def wait_for(cond, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.01)
    return cond()


def first_sound(path, offset):
    """Byte offset of the first non-zero float at or after `offset`, or -1."""
    try:
        with open(path, "rb") as f:
            f.seek(offset)
            data = f.read()
    except OSError:
        return -1
    for i in range(0, len(data) - 3, 4):
        if data[i:i + 4] != b"\0\0\0\0":
            return offset + i
    return -1


def main():
    exe, runs = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 7
    work = tempfile.mkdtemp(prefix="dlna_bench_")
    media, home = os.path.join(work, "media"), os.path.join(work, "home")
    os.makedirs(media)
    os.makedirs(os.path.join(work, "db"))
    os.makedirs(home)
    write_flac(os.path.join(media, "track.flac"), 10)
    conf = os.path.join(work, "minidlna.conf")
    with open(conf, "w") as f:
        f.write("media_dir=A,%s\ndb_dir=%s/db\nlog_dir=%s\nport=8200\nnetwork_interface=lo\n"
                "friendly_name=BenchServer\ninotify=no\n" % (media, work, work))
    with open(os.path.join(home, "Config.cfg"), "w") as f:
        f.write("output_device=2\noutput_mode=0\nwasapi_device=Capture DAC\n")
    cap = os.path.join(home, "dac.raw")
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy", SONAVEIL_HOME=home,
               SONAVEIL_SPLASH_MS="0", SONAVEIL_ALSA_ENDPOINTS="none", SONAVEIL_DLNA_HTTP_PORT="8989",
               SONAVEIL_DLNA_SSDP_PORT="1900", SONAVEIL_ARTWORK_BASE="http://127.0.0.1:9",
               SONAVEIL_VIRTUAL_ENDPOINTS="Capture DAC,default,formats=f32,speed=1,file=" + cap)
    server = subprocess.Popen(["minidlnad", "-d", "-f", conf, "-P", os.path.join(work, "pid")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    player = subprocess.Popen([exe, "--log"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log = os.path.join(home, "Sonaveil.log")
    times = []
    try:
        def started():
            return os.path.exists(log) and "[DLNA] renderer started: uuid:" in open(log, errors="replace").read()
        if not wait_for(started, 30):
            print("the player did not start")
            return 1
        text = open(log, errors="replace").read()
        udn = text.split("[DLNA] renderer started: ")[1].split()[0]
        r = dlna_remote.Remote(udn, 20)
        if r.avt is None or not r.subscribe():
            print("no renderer found")
            return 1
        item = r.media_item()
        if not item:
            print("no item on the media server")
            return 1
        uri, meta = item
        for i in range(runs):
            offset = os.path.getsize(cap) if os.path.exists(cap) else 0
            t0 = time.monotonic()
            r.changes.clear()
            dlna_remote.cp.call(r.avt, "SetAVTransportURI",
                                [("InstanceID", 0), ("CurrentURI", uri), ("CurrentURIMetaData", meta)])
            dlna_remote.cp.call(r.avt, "Play", [("InstanceID", 0), ("Speed", "1")])
            at = -1
            while at < 0 and time.monotonic() - t0 < 10:
                size = os.path.getsize(cap) if os.path.exists(cap) else 0
                if size < offset:
                    offset = 0  # the endpoint's file started over
                at = first_sound(cap, offset)
                if at < 0:
                    time.sleep(0.001)
            ms = (time.monotonic() - t0) * 1000.0
            print("run %d: %s" % (i + 1, "%.0f ms" % ms if at >= 0 else "no sound within 10 s"), flush=True)
            if at >= 0:
                times.append(ms)
            r.run("stop")
            time.sleep(0.5)
        r.avt.set_subscribed(False)
    finally:
        player.terminate()
        try:
            player.wait(20)
        except subprocess.TimeoutExpired:
            player.kill()
        server.terminate()
        server.wait(10)
        subprocess.call(["rm", "-rf", work])
    if times:
        print("SetAVTransportURI + Play to the first sample: median %.0f ms (min %.0f, max %.0f, %d runs)"
              % (statistics.median(times), min(times), max(times), len(times)))
    return 0 if len(times) == runs else 1


if __name__ == "__main__":
    sys.exit(main())
