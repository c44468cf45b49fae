#!/usr/bin/python3
"""A phone-style remote for the running player, built on the GUPnP control
point of tests/renderers/dlna_control_point.py. It finds the renderer by its
UDN, subscribes to its events and then takes one command per line on stdin:

  push [URI]        SetAVTransportURI (without URI: the first audio item of
                    the media server on the network, with its metadata)
  play | pause | stop
  seek HH:MM:SS     Seek (REL_TIME)
  volume N          SetVolume, then GetVolume
  wait STATE [S]    until a LastChange carries TransportState STATE
  info              GetTransportInfo and GetPositionInfo
  quit

Every command answers one line "STEP <command> ok [details]" or
"STEP <command> FAIL <why>"; "READY" comes once the renderer is subscribed.
An action that changes the state also waits for the LastChange that reports
the state the player reached (PLAYING, PAUSED_PLAYBACK, STOPPED).
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "renderers"))
import dlna_control_point as cp  # noqa: E402
from dlna_control_point import GObject, GUPnP  # noqa: E402


class Remote:
    def __init__(self, udn, timeout):
        self.timeout = timeout
        self.ctx = GUPnP.Context.new("lo", 0)
        self.cp, self.dev = cp.find_device(self.ctx, "urn:schemas-upnp-org:device:MediaRenderer:1", udn, timeout)
        self.avt = self.dev.get_service(cp.AVT) if self.dev else None
        self.rcs = self.dev.get_service(cp.RCS) if self.dev else None
        self.changes = []
        self.server = None

    def subscribe(self):
        self.avt.add_notify("LastChange", GObject.TYPE_STRING, lambda p, v, val, d: self.changes.append(val), None)
        self.avt.set_subscribed(True)
        return cp.pump(lambda: self.changes, self.timeout)

    def saw_state(self, state, seconds):
        want = 'TransportState val="%s"' % state
        return cp.pump(lambda: any(want in c for c in self.changes), seconds)

    def media_item(self):
        if self.server is None:
            self.scp, self.server = cp.find_device(self.ctx, "urn:schemas-upnp-org:device:MediaServer:1", None,
                                                   self.timeout)
        cds = self.server.get_service(cp.CDS) if self.server else None
        end = time.monotonic() + self.timeout
        while cds and time.monotonic() < end:
            got = cp.browse_first_audio(cds, "0")
            if got:
                return got
            time.sleep(0.3)  # the server may still be scanning
        return None

    def avt_call(self, action, args, outs=()):
        return cp.call(self.avt, action, [("InstanceID", 0)] + args, outs)

    def act(self, action, args, state):
        self.changes.clear()
        _, err = self.avt_call(action, args)
        if err:
            return False, str(err)
        if state and not self.saw_state(state, self.timeout):
            return False, "no LastChange with " + state
        return True, ""

    def push(self, uri):
        meta = ""
        if not uri:
            got = self.media_item()
            if not got:
                return False, "no audio item on the media server"
            uri, meta = got
        ok, why = self.act("SetAVTransportURI", [("CurrentURI", uri), ("CurrentURIMetaData", meta)], None)
        return ok, uri if ok else why

    def info(self):
        t, err = self.avt_call("GetTransportInfo", [], ("CurrentTransportState",))
        if err:
            return False, str(err)
        p, err = self.avt_call("GetPositionInfo", [], ("TrackDuration", "RelTime"))
        if err:
            return False, str(err)
        return True, "state=%s duration=%s position=%s" % (t["CurrentTransportState"], p["TrackDuration"],
                                                           p["RelTime"])

    def volume(self, n):
        _, err = cp.call(self.rcs, "SetVolume", [("InstanceID", 0), ("Channel", "Master"), ("DesiredVolume", n)])
        if err:
            return False, str(err)
        v, err = cp.call(self.rcs, "GetVolume", [("InstanceID", 0), ("Channel", "Master")], ("CurrentVolume",))
        if err:
            return False, str(err)
        return v["CurrentVolume"] == str(n), "volume=" + v["CurrentVolume"]

    def run(self, line):
        words = line.split()
        cmd, args = words[0], words[1:]
        if cmd == "push":
            return self.push(args[0] if args else "")
        if cmd == "play":
            return self.act("Play", [("Speed", "1")], "PLAYING")
        if cmd == "pause":
            return self.act("Pause", [], "PAUSED_PLAYBACK")
        if cmd == "stop":
            return self.act("Stop", [], "STOPPED")
        if cmd == "seek":
            self.changes.clear()
            _, err = self.avt_call("Seek", [("Unit", "REL_TIME"), ("Target", args[0])])
            if err:
                return False, str(err)
            ok = cp.pump(lambda: any("TransportState" in c and "TRANSITIONING" not in c for c in self.changes),
                         self.timeout)
            return ok, "" if ok else "no LastChange after the seek"
        if cmd == "volume":
            return self.volume(int(args[0]))
        if cmd == "wait":
            seconds = float(args[1]) if len(args) > 1 else self.timeout
            ok = self.saw_state(args[0], seconds)
            return ok, "" if ok else "no LastChange with " + args[0]
        if cmd == "info":
            return self.info()
        return False, "unknown command"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--udn", required=True)
    ap.add_argument("--timeout", type=float, default=15)
    a = ap.parse_args()
    r = Remote(a.udn, a.timeout)
    if r.avt is None or r.rcs is None:
        print("STEP discover FAIL no renderer with UDN " + a.udn, flush=True)
        return 1
    if not r.subscribe():
        print("STEP subscribe FAIL no initial LastChange", flush=True)
        return 1
    print("READY " + (r.dev.get_friendly_name() or ""), flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        if line == "quit":
            break
        ok, detail = r.run(line)
        print("STEP %s %s%s" % (line.split()[0], "ok" if ok else "FAIL", (" " + detail) if detail else ""),
              flush=True)
    r.avt.set_subscribed(False)
    cp.pump(lambda: False, 0.2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
