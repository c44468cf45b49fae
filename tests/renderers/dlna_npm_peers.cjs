// Control points from npm against the renderer, run by dlna_peers_test.cpp
// inside its private network namespace. Prints "STEP <name> ok|FAIL ..."
// lines and "DONE"; exits non-zero when a step failed.
//
//   node dlna_npm_peers.cjs client <description URL> <media URL> [next URL]
//       upnp-mediarenderer-client: load, play, pause, seek, volume, mute,
//       stop (and SetNextAVTransportURI when a next URL is given)
//   node dlna_npm_peers.cjs dlnacasts <media URL>
//       dlnacasts finds the renderer by SSDP and plays the URL
//   node dlna_npm_peers.cjs subscribers <description URL> <count> <seconds>
//       that many upnp-device-client instances subscribe to AVTransport and
//       print "SAW <i> <state>" for each transport state they are told of
//       (their event servers never answer a NOTIFY), for that long
//   node dlna_npm_peers.cjs page <chromium> <page URL>
//       headless Chromium opens a page (of another site) that tries to drive
//       the renderer; done when the page sets its title to "done"
'use strict';

const [mode, ...args] = process.argv.slice(2);
let failures = 0;
const t0 = Date.now();

function step(name, ok, detail) {
  if (!ok) failures++;
  const secs = ((Date.now() - t0) / 1000).toFixed(2);
  console.log(`STEP ${name} ${ok ? 'ok' : 'FAIL'}${detail ? ' ' + detail : ''} (${secs}s)`);
}

function done() {
  console.log('DONE');
  process.exit(failures ? 1 : 0);
}

// A callback-style call as a promise that never rejects: [err, result].
function call(fn) {
  return new Promise((resolve) => fn((err, res) => resolve([err, res])));
}

async function client(descUrl, mediaUrl, nextUrl) {
  const MediaRendererClient = require('upnp-mediarenderer-client');
  const c = new MediaRendererClient(descUrl);
  c.on('error', (e) => step('client-error', false, String(e)));
  const meta = { title: 'Npm Song', creator: 'Npm Artist', type: 'audio' };
  let [err] = await call((cb) => c.load(mediaUrl, { contentType: 'audio/flac', metadata: meta }, cb));
  step('load', !err, err && String(err));
  [err] = await call((cb) => c.play(cb));
  step('play', !err, err && String(err));
  let info;
  [err, info] = await call((cb) => c.getTransportInfo(cb));
  step('transport-info', !err && info && typeof info.CurrentTransportState === 'string',
       err ? String(err) : info && info.CurrentTransportState);
  [err] = await call((cb) => c.pause(cb));
  step('pause', !err, err && String(err));
  [err] = await call((cb) => c.seek(1, cb));
  step('seek', !err, err && String(err));
  [err] = await call((cb) => c.setVolume(37, cb));
  step('volume', !err, err && String(err));
  let vol;
  [err, vol] = await call((cb) => c.getVolume(cb));
  step('volume-read', !err && vol === 37, err ? String(err) : String(vol));
  [err] = await call((cb) => c.callAction('RenderingControl', 'SetMute',
                                           { InstanceID: 0, Channel: 'Master', DesiredMute: 1 }, cb));
  step('mute', !err, err && String(err));
  let mute;
  [err, mute] = await call((cb) => c.callAction('RenderingControl', 'GetMute', { InstanceID: 0, Channel: 'Master' }, cb));
  step('mute-read', !err && mute && mute.CurrentMute === '1', err ? String(err) : JSON.stringify(mute));
  if (nextUrl) {
    [err] = await call((cb) => c.callAction('AVTransport', 'SetNextAVTransportURI',
                                             { InstanceID: 0, NextURI: nextUrl, NextURIMetaData: '' }, cb));
    step('set-next', !err, err && String(err));
    let media;
    [err, media] = await call((cb) => c.callAction('AVTransport', 'GetMediaInfo', { InstanceID: 0 }, cb));
    step('next-reported', !err && media && media.NextURI === nextUrl, err ? String(err) : media && media.NextURI);
  } else {
    [err] = await call((cb) => c.stop(cb));
    step('stop', !err, err && String(err));
  }
  done();
}

function dlnacasts(mediaUrl) {
  // The test namespace's lo also carries a non-LAN address, which the
  // kernel may pick as the search's source: searches go from 127.0.0.1.
  const ssdp = require('node-ssdp');
  const Client = ssdp.Client;
  ssdp.Client = function (opts) {
    return new Client(Object.assign({ unicastHost: '127.0.0.1' }, opts || {}));
  };
  const list = require('dlnacasts')();
  const timer = setTimeout(() => {
    step('discover', false, 'no renderer found in 20 s');
    done();
  }, 20000);
  let started = false;
  list.on('update', (player) => {
    if (started || player.name !== 'Sonaveil') return;
    started = true;
    clearTimeout(timer);
    step('discover', true, player.xml);
    player.play(mediaUrl, { title: 'Cast Song', type: 'audio/flac' }, (err) => {
      step('play', !err, err && String(err));
      done();
    });
  });
  // node-ssdp searches once; control points search again until they hear.
  const again = setInterval(() => list.update(), 1000);
  again.unref();
}

function subscribers(descUrl, count, seconds) {
  const DeviceClient = require('upnp-device-client');
  for (let i = 0; i < count; i++) {
    const c = new DeviceClient(descUrl);
    c.on('error', (e) => step('subscriber-' + i, false, String(e)));
    c.subscribe('AVTransport', (e) => {
      if (e.TransportState) console.log(`SAW ${i} ${e.TransportState}`);
    });
  }
  setTimeout(done, seconds * 1000);
}

async function page(executablePath, url) {
  const { chromium } = require('playwright-core');
  const browser = await chromium.launch({
    executablePath,
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  try {
    const p = await browser.newPage();
    await p.goto(url);
    await p.waitForFunction(() => document.title === 'done', null, { timeout: 20000 });
    step('page-ran', true, await p.evaluate(() => document.body.textContent));
  } catch (e) {
    step('page-ran', false, String(e));
  }
  await browser.close();
  done();
}

if (mode === 'client') client(args[0], args[1], args[2]);
else if (mode === 'page') page(args[0], args[1]);
else if (mode === 'subscribers') subscribers(args[0], Number(args[1]), Number(args[2]));
else if (mode === 'dlnacasts') dlnacasts(args[0]);
else {
  console.error('usage: dlna_npm_peers.cjs client|dlnacasts ...');
  process.exit(2);
}
