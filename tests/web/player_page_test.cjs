// The built-in page in headless Chromium against the running player: a
// library track plays and shows, play/pause, seek and volume reach the file
// engine, search and library folders work, a hostile file name stays text,
// remote paths outside the allowed folders are refused without touching the
// playlist, and the settings rows say they are not available yet.
// Every wait polls with a generous deadline: the machine may be loaded.
'use strict';
const fs = require('fs');
const { openPage, tally } = require('./page_session.cjs');

const [, , executablePath, port, logFile, musicArg, browseArg, outsideArg] = process.argv;
const music = fs.realpathSync(musicArg), browse = fs.realpathSync(browseArg), outside = fs.realpathSync(outsideArg);
const base = `http://127.0.0.1:${port}/`;
const hostile = '<img src=x onerror=alert(1)>';
const tl = tally(), check = tl.check;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const logText = () => { try { return fs.readFileSync(logFile, 'utf8'); } catch (e) { return ''; } };
const count = (text, needle) => text.split(needle).length - 1;

async function state() {
  const r = await fetch(base + 'api/state', { cache: 'no-store' });
  return r.json();
}

// Polls the player's status until `pred` holds; the last status either way.
async function until(pred, what, ms = 20000) {
  const end = Date.now() + ms;
  let st = null;
  while (Date.now() < end) {
    try { st = await state(); if (pred(st)) { check(true, what); return st; } } catch (e) { /* next poll */ }
    await sleep(100);
  }
  check(false, what + ' (last status: ' + JSON.stringify(st && {
    playing: st.playing, position_ms: st.position_ms, volume: st.volume, current_file: st.current_file,
    playlist_count: st.playlist_count }) + ')');
  return st;
}

async function waitLog(needle, what, ms = 20000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (logText().includes(needle)) { check(true, what); return true; }
    await sleep(100);
  }
  check(false, what + ': "' + needle + '" not in the log');
  return false;
}

// The position moves on while the engine plays.
async function advancing(what) {
  const a = await state();
  await until((st) => st.position_ms >= a.position_ms + 400, what);
}

async function cmd(body) {
  const r = await fetch(base + 'api/cmd', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                            body: JSON.stringify(body) });
  return r.status;
}

(async () => {
  const { browser, page, dialogs, pageErrors } = await openPage(executablePath);
  const t = { timeout: 20000 };
  try {
    await page.goto(base);
    await page.waitForFunction(() => document.getElementById('title').textContent === '—', null, t);
    check(true, 'the page loads with nothing playing');

    // The folder named in Library.cfg was indexed at start-up: play one of its tracks.
    await page.click('#tab-lib');
    await page.waitForSelector('.acard', t);
    const names = await page.$$eval('.acard .n', (els) => els.map((e) => e.textContent));
    check(names.includes('Test Album') && names.includes('Blue Record'), 'album grid: ' + names.join(', '));
    await page.click('.acard:has-text("Test Album")');
    await page.waitForSelector('.row[data-act="track"]', t);
    const rows = await page.$$eval('.row[data-act="track"] .t', (els) => els.map((e) => e.textContent));
    check(rows.join('|') === 'Song One|Song Two|Song Three', 'album tracks in order: ' + rows.join('|'));
    await page.click('.row[data-act="track"]:has-text("Song One")');
    const first = music + '/Test Album/01 Song One.flac';
    await waitLog('New file loaded: ' + first, 'the engine loaded the track');
    await page.click('#tab-play');
    await page.waitForFunction(() => document.getElementById('title').textContent === '01 Song One.flac', null, t);
    check(true, 'shows the playing track');
    let st = await until((s) => s.playing === 1 && s.engine === 3 && s.duration_ms > 30000, 'the file engine plays');
    check(st.current_file === first && st.album_id >= 0, 'status names the file and its album');
    await advancing('the position moves while playing');
    await page.waitForFunction(() => !document.getElementById('i-pause').hasAttribute('hidden'), null, t);

    // Play/pause reaches the engine: the position stops, then moves on.
    await page.click('#b-play');
    st = await until((s) => s.playing === 0, 'paused');
    await sleep(800);
    const held = await state();
    check(Math.abs(held.position_ms - st.position_ms) < 150, 'a paused engine holds its position');
    await page.waitForFunction(() => !document.getElementById('i-play').hasAttribute('hidden'), null, t);
    await page.click('#b-play');
    await until((s) => s.playing === 1, 'playing again');
    await advancing('the position moves after resuming');

    // Seek: a click at the middle of the bar lands near the middle of the track.
    const bar = await page.locator('#prog .track').boundingBox();
    await page.mouse.click(bar.x + bar.width / 2, bar.y + bar.height / 2);
    await until((s) => Math.abs(s.position_ms - s.duration_ms / 2) < 5000, 'seek to the middle');

    // Volume.
    await page.locator('#vol').fill('73');
    await until((s) => s.volume === 73, 'volume 73');
    await page.waitForFunction(() => document.getElementById('vol-t').textContent === '73%', null, t);

    // Stop pauses a playing track at its start; stop again plays it from there.
    check((await cmd({ op: 'stop' })) === 200, 'stop queued');
    await until((s) => s.playing === 0 && s.position_ms < 1500, 'stop holds the track at its start');
    check((await cmd({ op: 'stop' })) === 200, 'stop queued again');
    await until((s) => s.playing === 1, 'a second stop plays');
    await advancing('the position moves after the second stop');
    check((await cmd({ op: 'volume_step', v: -3 })) === 200, 'volume_step queued');
    await until((s) => s.volume === 70, 'volume stepped to 70');

    // The VX DAC switch turns the engine's processing on.
    await page.click('#vx');
    await waitLog('[Web] set_vx_dac(1): proc_mode=1', 'VX DAC on');
    await until((s) => s.vx_dac_on === 1 && s.dec_label !== '', 'VX DAC shown on with its chain');

    // The picture on show is the placeholder logo.
    const art = await fetch(base + 'api/art?v=' + st.art_ver);
    check(art.status === 200 && (art.headers.get('content-type') || '').startsWith('image/'), 'artwork served');

    // Search, then play what it found.
    await page.click('#tab-lib');
    await page.click('#lt-search');
    await page.fill('#q', 'blue');
    await page.press('#q', 'Enter');
    await page.waitForSelector('#results .row', t);
    const found = await page.$$eval('#results .row .t', (els) => els.map((e) => e.textContent));
    check(found.includes('Blue Tune'), 'search finds the track: ' + found.join(', '));
    const albumsFound = await page.$$eval('#results .acard .n', (els) => els.map((e) => e.textContent));
    check(albumsFound.includes('Blue Record'), 'search finds the album');
    await page.click('#results .row:has-text("Blue Tune")');
    await until((s) => s.current_title === 'b.mp3' && s.playing === 1, 'the found track plays');

    // Library folders: the root, its tracks, the hostile name as text.
    await page.click('#lt-folders');
    await page.waitForSelector('.row[data-act="folder"]', t);
    await page.click('.row[data-act="folder"]');
    await page.waitForSelector('button[data-act="play-folder"]', t);
    const folderRows = await page.$$eval('.row[data-act="track"] .t', (els) => els.map((e) => e.textContent));
    check(folderRows.includes(hostile) && folderRows.includes('Song Two'), 'folder lists its tracks: ' + folderRows);
    // The root holds only folders: playing it whole plays what its view lists.
    await page.click('button[data-act="play-folder"]');
    st = await until((s) => s.playlist_count === folderRows.length && s.playing === 1,
                     'the folder plays its listed tracks');
    await page.click('.row[data-act="track"]:has-text("onerror")');
    st = await until((s) => s.playlist_count === 1 && s.current_title === hostile + '.flac' && s.playing === 1,
                     'the hostile file plays');
    await page.click('#tab-play');
    await page.waitForFunction((h) => document.getElementById('title').textContent === h + '.flac', hostile, t);
    const injected = await page.$$eval('img', (els) => els.filter((e) => e.getAttribute('src') === 'x').length);
    check(injected === 0, 'no injected image element');
    check(dialogs.length === 0, 'no script ran: ' + dialogs.join(','));
    st = await state();
    check(st.current_title === hostile + '.flac' && st.playing === 1,
        'the hostile track still plays: ' + JSON.stringify({ title: st.current_title, playing: st.playing }));

    // Remote paths: only inside the browse roots and the library folder.
    const before = await state();
    const starts = count(logText(), '[Local] Playlist start:');
    const refused = [
      [music + '/../outside/secret.mp3', 403],
      [outside + '/secret.mp3', 403],
      [browse + '/out.mp3', 403],
      [browse + '/escape/secret.mp3', 403],
      ['/etc/passwd', 403],
      ['relative/ok.flac', 400],
      [music + '/missing.flac', 404],
      [music + '/%2e%2e/outside/secret.mp3', 404],
    ];
    for (const [p, code] of refused) {
      const got = await cmd({ op: 'play_path', p });
      check(got === code, `play_path ${p}: ${got}, wanted ${code}`);
    }
    const browses = [
      ['path=' + encodeURIComponent(music + '/..'), 403],
      ['path=' + music + '/%2e%2e', 403],  // decoded by the server: ".."
      ['path=' + encodeURIComponent(browse + '/escape'), 403],
      ['path=%2Fetc', 403],
      ['path=' + encodeURIComponent(music + '/%2e%2e'), 404],  // a literal name inside, which is not there
    ];
    for (const [q, code] of browses) {
      const r = await fetch(base + 'api/browse?' + q);
      check(r.status === code, `browse ${q}: ${r.status}, wanted ${code}`);
    }
    const listing = await (await fetch(base + 'api/browse?path=' + encodeURIComponent(browse))).json();
    const files = listing.files.map((f) => f.name), dirs = listing.dirs.map((d) => d.name);
    check(files.includes('ok.flac') && !files.includes('out.mp3') && !dirs.includes('escape'),
          'a browse listing leaves out links that lead away: ' + JSON.stringify(listing));
    await sleep(1000);  // a few frames: anything queued has run
    const after = await state();
    check(after.current_file === before.current_file && after.playlist_count === before.playlist_count &&
          after.playing === 1, 'refused paths leave the playlist and the track');
    check(count(logText(), '[Local] Playlist start:') === starts, 'no playlist was started by a refused path');

    // A path inside a browse root plays.
    check((await cmd({ op: 'play_path', p: browse + '/ok.flac' })) === 200, 'play_path inside a browse root');
    await until((s) => s.current_file === browse + '/ok.flac' && s.playing === 1, 'the browsed file plays');

    // Settings rows are the Config pane's: labels and values; a step on a
    // row that is not greyed changes the setting, one on a greyed row is
    // refused.
    await page.click('#tab-set');
    await page.waitForSelector('.cfgrow', t);
    const grey = await page.$$eval('.cfgrow', (els) => els.map((e) => e.classList.contains('grey')));
    check(grey.length === 12 && grey.some((g) => !g), 'twelve settings rows, not all greyed');
    check((await page.textContent('.cfgrow:nth-of-type(12) .name')) === 'VX DAC:', 'row 12 is the VX DAC');
    check((await page.textContent('.cfgrow:nth-of-type(10) .name')) === 'Resampler:', 'row 10 is the resampler, as the pane names it');
    check((await page.textContent('.cfgrow:nth-of-type(9) .name')) === 'Exciter:', 'row 9 is the exciter');
    const was = await page.textContent('.cfgrow:nth-of-type(9) .val');
    const steps = count(logText(), '[Config] Exciter: ');
    await page.click('.cfgrow:nth-of-type(9) button:last-child');
    await until(() => count(logText(), '[Config] Exciter: ') === steps + 1, 'exciter row stepped');
    await page.waitForFunction((v) => document.querySelector('.cfgrow:nth-of-type(9) .val').textContent !== v, was, t);
    const g = grey.indexOf(true);
    if (g >= 0) {
      await page.click('.cfgrow:nth-of-type(' + (g + 1) + ') button:last-child');
      await waitLog('config_step(' + (g + 1) + ') refused - ', 'a greyed row refuses the step');
    }
    check(pageErrors.length === 0, 'no page errors: ' + pageErrors.join(' | '));
  } catch (e) {
    check(false, String(e && e.stack || e));
  } finally {
    await browser.close();
  }
  tl.finish();
})();
