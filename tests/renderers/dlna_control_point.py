#!/usr/bin/python3
"""A UPnP control point built on GUPnP (Debian's gir1.2-gupnp-1.6) that drives
the renderer under test as a phone app would: it finds the renderer by SSDP,
optionally takes a track from a media server's ContentDirectory, pushes it,
plays, pauses, seeks, sets the volume and stops, and checks every GENA
LastChange that comes back. Runs inside the test's network namespace on lo.

Output: one line per step, "STEP <name> ok" or "STEP <name> FAIL <why>",
"PUSHED <url>" for the pushed URL, and "DONE" at the end. Exit code 0 only
when every step passed.
"""
import argparse
import re
import sys
import time
import warnings

import gi

gi.require_version("GUPnP", "1.6")
gi.require_version("GSSDP", "1.6")
from gi.repository import GLib, GObject, GUPnP  # noqa: E402

warnings.simplefilter("ignore", DeprecationWarning)

AVT = "urn:schemas-upnp-org:service:AVTransport"
RCS = "urn:schemas-upnp-org:service:RenderingControl"
CDS = "urn:schemas-upnp-org:service:ContentDirectory"

failures = []


T0 = time.monotonic()


def step(name, ok, why=""):
    print("STEP %s %s%s (%.2fs)" % (name, "ok" if ok else "FAIL", "" if ok else " " + why, time.monotonic() - T0),
          flush=True)
    if not ok:
        failures.append(name)


def pump(cond, seconds):
    ctx = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return True
        while ctx.pending():
            ctx.iteration(False)
        time.sleep(0.01)
    return cond()


def find_device(ctx, device_type, udn, seconds):
    found = {}

    def available(cp, proxy):
        if udn is None or proxy.get_udn() == udn:
            found.setdefault("dev", proxy)

    cp = GUPnP.ControlPoint.new(ctx, device_type)
    cp.connect("device-proxy-available", available)
    cp.set_active(True)
    pump(lambda: "dev" in found, seconds)
    return cp, found.get("dev")


def gvalue(v):
    g = GObject.Value()
    if isinstance(v, int):
        g.init(GObject.TYPE_UINT)
        g.set_uint(v)
    else:
        g.init(GObject.TYPE_STRING)
        g.set_string(v)
    return g


def call(proxy, action, args, outs=(), seconds=10):
    """Calls `action` as apps do, without blocking the main loop (events keep
    arriving meanwhile); returns (dict of string outputs, None) or (None, error)."""
    names = [a[0] for a in args]
    values = [gvalue(a[1]) for a in args]
    act = GUPnP.ServiceProxyAction.new_from_list(action, names, values)
    done = {}
    proxy.call_action_async(act, None, lambda p, res, d: done.setdefault("res", res), None)
    if not pump(lambda: "res" in done, seconds):
        return None, GLib.Error("no answer to " + action)
    try:
        proxy.call_action_finish(done["res"])
        if not outs:
            return {}, None
        ok, vals = act.get_result_list(list(outs), [GObject.TYPE_STRING] * len(outs))
        return dict(zip(outs, vals)), None
    except GLib.Error as e:
        return None, e


def browse_first_audio(cds, object_id, depth=0):
    res, err = call(cds, "Browse", [("ObjectID", object_id), ("BrowseFlag", "BrowseDirectChildren"),
                                    ("Filter", "*"), ("StartingIndex", 0), ("RequestedCount", 50),
                                    ("SortCriteria", "")], ("Result",))
    if err or depth > 4:
        return None
    didl = res["Result"]
    for item in re.findall(r"<item\b.*?</item>", didl, re.S):
        m = re.search(r"<res\b[^>]*>([^<]+)</res>", item)
        if m and "audioItem" in item:
            meta = '<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" ' \
                   'xmlns:dc="http://purl.org/dc/elements/1.1/" ' \
                   'xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">' + item + "</DIDL-Lite>"
            return m.group(1).replace("&amp;", "&"), meta
    for cid in re.findall(r'<container\b[^>]*\bid="([^"]+)"', didl):
        got = browse_first_audio(cds, cid, depth + 1)
        if got:
            return got
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--udn", required=True)
    ap.add_argument("--uri", default="")
    ap.add_argument("--server", action="store_true", help="take the track from a MediaServer")
    ap.add_argument("--timeout", type=float, default=10)
    a = ap.parse_args()

    ctx = GUPnP.Context.new("lo", 0)
    cp, renderer = find_device(ctx, "urn:schemas-upnp-org:device:MediaRenderer:1", a.udn, a.timeout)
    step("discover", renderer is not None, "no renderer with UDN " + a.udn)
    if renderer is None:
        return 1
    step("friendly-name", renderer.get_friendly_name() == "Sonaveil", renderer.get_friendly_name() or "")
    avt = renderer.get_service(AVT)
    rcs = renderer.get_service(RCS)
    step("services", avt is not None and rcs is not None, "AVTransport or RenderingControl missing")
    if avt is None or rcs is None:
        return 1

    uri, meta = a.uri, ""
    if a.server:
        scp, server = find_device(ctx, "urn:schemas-upnp-org:device:MediaServer:1", None, a.timeout)
        cds = server.get_service(CDS) if server else None
        got = None
        end = time.monotonic() + a.timeout
        while cds and not got and time.monotonic() < end:
            got = browse_first_audio(cds, "0")
            if not got:
                time.sleep(0.3)  # the server may still be scanning
        step("media-server", got is not None, "no audio item on the media server")
        if not got:
            return 1
        uri, meta = got
    print("PUSHED " + uri, flush=True)

    changes = {"avt": [], "rcs": []}
    avt.add_notify("LastChange", GObject.TYPE_STRING, lambda p, v, val, d: changes["avt"].append(val), None)
    rcs.add_notify("LastChange", GObject.TYPE_STRING, lambda p, v, val, d: changes["rcs"].append(val), None)
    avt.set_subscribed(True)
    rcs.set_subscribed(True)
    step("subscribe", pump(lambda: changes["avt"] and changes["rcs"], a.timeout),
         "no initial LastChange event")

    def state_event(state):
        want = 'TransportState val="%s"' % state
        return pump(lambda: any(want in c for c in changes["avt"]), a.timeout)

    def act(name, args, outs=(), expect_state=None):
        changes["avt"].clear()
        res, err = call(avt, name, [("InstanceID", 0)] + args, outs)
        step(name, err is None, str(err))
        if err is None and expect_state:
            step(name + "-event", state_event(expect_state), "no LastChange with " + expect_state)
        return res

    act("SetAVTransportURI", [("CurrentURI", uri), ("CurrentURIMetaData", meta)], expect_state="PLAYING")
    act("Play", [("Speed", "1")], expect_state="PLAYING")
    act("Pause", [], expect_state="PAUSED_PLAYBACK")
    act("Seek", [("Unit", "REL_TIME"), ("Target", "00:00:01")], expect_state="PLAYING")
    info = act("GetTransportInfo", [], ("CurrentTransportState",))
    step("transport-state", info is not None and info.get("CurrentTransportState") == "PLAYING", str(info))

    changes["rcs"].clear()
    _, err = call(rcs, "SetVolume", [("InstanceID", 0), ("Channel", "Master"), ("DesiredVolume", 37)])
    step("SetVolume", err is None, str(err))
    vol, err = call(rcs, "GetVolume", [("InstanceID", 0), ("Channel", "Master")], ("CurrentVolume",))
    step("GetVolume", err is None and vol["CurrentVolume"] == "37", str(vol or err))
    step("volume-event", pump(lambda: any('Volume val="37"' in c for c in changes["rcs"]), a.timeout),
         "no LastChange with the new volume")

    act("Stop", [], expect_state="STOPPED")

    # What the renderer refuses, as the control point sees it.
    _, err = call(avt, "SetAVTransportURI", [("InstanceID", 0), ("CurrentURI", "file:///etc/passwd"),
                                             ("CurrentURIMetaData", "")])
    step("refuse-file-uri", err is not None and "716" in (err.message + str(err.code)), str(err))
    _, err = call(avt, "Seek", [("InstanceID", 0), ("Unit", "TRACK_NR"), ("Target", "2")])
    step("refuse-seek-unit", err is not None and "710" in (err.message + str(err.code)), str(err))
    # Nothing queued: neither way is a transition that can be made.
    _, err = call(avt, "Next", [("InstanceID", 0)])
    step("refuse-next", err is not None and "701" in (err.message + str(err.code)), str(err))
    _, err = call(avt, "Previous", [("InstanceID", 0)])
    step("refuse-previous", err is not None and "701" in (err.message + str(err.code)), str(err))

    avt.set_subscribed(False)
    rcs.set_subscribed(False)
    pump(lambda: False, 0.3)
    print("DONE", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
