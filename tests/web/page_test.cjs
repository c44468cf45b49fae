// The built-in page in headless Chromium: it loads, shows the playing track,
// sends the right commands for play/pause, seek, volume and library plays,
// searches, lists folders, and shows a hostile file name as plain text.
'use strict';
const fs = require('fs');
const { openPage, tally } = require('./page_session.cjs');

const [, , executablePath, port, cmdsFile] = process.argv;
const base = `http://127.0.0.1:${port}/`;
const t = tally(), check = t.check;

function commands() {
  try {
    return fs.readFileSync(cmdsFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  } catch (e) {
    return [];
  }
}

async function waitCommand(pred, what, ms = 5000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const found = commands().filter(pred);
    if (found.length) return found;
    await new Promise((r) => setTimeout(r, 50));
  }
  check(false, 'command never arrived: ' + what);
  return [];
}

(async () => {
  const { browser, page, dialogs, pageErrors } = await openPage(executablePath);
  try {
    await page.goto(base);
    await page.waitForFunction(() => document.getElementById('title').textContent === '01 Song One.flac',
                               null, { timeout: 5000 });
    check(true, 'shows the playing track');
    check((await page.textContent('#dec')) === 'FLAC 44.1 kHz', 'decode label');
    check((await page.textContent('#badge')) === 'FFmpeg', 'engine badge');
    check(await page.isVisible('#i-pause'), 'pause icon while playing');

    // Play/pause, next.
    await page.click('#b-play');
    await waitCommand((c) => c.op === 1, 'play_pause');
    await page.waitForFunction(() => !document.getElementById('i-play').hasAttribute('hidden') &&
                               document.getElementById('i-pause').hasAttribute('hidden'), null, { timeout: 3000 });
    check(true, 'play icon after pausing');
    await page.click('#b-next');
    await waitCommand((c) => c.op === 2, 'next');

    // Seek: a click at the middle of the bar.
    const bar = await page.locator('#prog .track').boundingBox();
    await page.mouse.click(bar.x + bar.width / 2, bar.y + bar.height / 2);
    const seeks = await waitCommand((c) => c.op === 5, 'seek_ms');
    check(seeks.length === 1 && Math.abs(seeks[0].a1 - 100000) <= 3000, 'seek to the middle: ' + JSON.stringify(seeks));

    // Volume: one command on release.
    await page.locator('#vol').fill('73');
    const vols = await waitCommand((c) => c.op === 6, 'volume');
    await new Promise((r) => setTimeout(r, 300));
    check(commands().filter((c) => c.op === 6).length === 1 && vols[0].a1 === 73, 'one volume command of 73');
    await page.waitForFunction(() => document.getElementById('vol-t').textContent === '73%', null, { timeout: 3000 });

    // VX DAC switch: a set, never a toggle.
    await page.click('#vx');
    const vx = await waitCommand((c) => c.op === 12, 'set_vx_dac');
    check(vx[0].a1 === 1, 'set_vx_dac on');

    // Library: albums, an album, a track.
    await page.click('#tab-lib');
    await page.waitForSelector('.acard', { timeout: 5000 });
    const names = await page.$$eval('.acard .n', (els) => els.map((e) => e.textContent));
    check(names.includes('Test Album') && names.includes('Loose'), 'album grid: ' + names.join(', '));
    await page.click('.acard:has-text("Test Album")');
    await page.waitForSelector('.row[data-act="track"]', { timeout: 5000 });
    const rows = await page.$$eval('.row[data-act="track"] .t', (els) => els.map((e) => e.textContent));
    check(rows.join('|') === 'Song One|Song Two|Song Three', 'album tracks in order: ' + rows.join('|'));
    await page.click('.row[data-act="track"]:has-text("Song Two")');
    const plays = await waitCommand((c) => c.op === 13, 'lib_play_track');
    check(plays[0].gen > 0, 'library play carries the generation');
    await page.waitForFunction(() => document.getElementById('title').textContent === '02 Song Two.flac', null,
                               { timeout: 3000 });
    check(true, 'the played track shows');
    await page.click('button.back');
    await page.waitForSelector('.acard', { timeout: 5000 });

    // Search.
    await page.click('#lt-search');
    await page.fill('#q', 'blue');
    await page.press('#q', 'Enter');
    await page.waitForSelector('#results .row', { timeout: 5000 });
    const found = await page.$$eval('#results .row .t', (els) => els.map((e) => e.textContent));
    check(found.includes('Blue Tune'), 'search finds the track: ' + found.join(', '));
    const albumsFound = await page.$$eval('#results .acard .n', (els) => els.map((e) => e.textContent));
    check(albumsFound.includes('Blue Record'), 'search finds the album');

    // Folders: the library root, its tracks, playing it whole.
    await page.click('#lt-folders');
    await page.waitForSelector('.row[data-act="folder"]', { timeout: 5000 });
    check((await page.textContent('.row[data-act="folder"] .t')).startsWith('music'), 'folder row');
    await page.click('.row[data-act="folder"]');
    await page.waitForSelector('button[data-act="play-folder"]', { timeout: 5000 });
    const folderRows = await page.$$eval('.row[data-act="track"] .t', (els) => els.map((e) => e.textContent));
    check(folderRows.length === 5, 'folder view lists the five tracks: ' + folderRows.length);
    const hostile = '<img src=x onerror=alert(1)>';
    check(folderRows.includes(hostile), 'the hostile name shows as text');
    await page.click('button[data-act="play-folder"]');
    const folderPlay = await waitCommand((c) => c.op === 15, 'lib_play_folder');
    check(folderPlay[0].a1 === 0, 'folder 0 played');

    // The hostile track played: its name is the title, as text.
    await page.click(`.row[data-act="track"]:has-text("onerror")`);
    await page.waitForFunction((h) => document.getElementById('title').textContent === h + '.flac', hostile,
                               { timeout: 3000 });
    await page.click('#tab-play');
    await new Promise((r) => setTimeout(r, 500));
    check((await page.textContent('#title')) === hostile + '.flac', 'hostile title as text');
    const injected = await page.$$eval('img', (els) => els.filter((e) => e.getAttribute('src') === 'x').length);
    check(injected === 0, 'no injected image element');
    check(dialogs.length === 0, 'no script ran: ' + dialogs.join(','));

    // Settings: rows from the status, a step on row 3.
    await page.click('#tab-set');
    await page.waitForSelector('.cfgrow', { timeout: 3000 });
    check((await page.$$('.cfgrow')).length === 12, 'twelve config rows, the VX DAC row last');
    check(await page.$eval('.cfgrow:nth-of-type(5)', (e) => e.classList.contains('grey')), 'greyed row');
    await page.click('.cfgrow:nth-of-type(3) button:last-child');
    const steps = await waitCommand((c) => c.op === 10, 'config_step');
    check(steps[0].a1 === 3 && steps[0].a2 === 1, 'config_step row 3 +1');
    await new Promise((r) => setTimeout(r, 200));
    check(commands().filter((c) => c.op === 11).length === 0, 'a stepper tap does not also select');
    check(pageErrors.length === 0, 'no page errors: ' + pageErrors.join(' | '));
  } catch (e) {
    check(false, String(e && e.stack || e));
  } finally {
    await browser.close();
  }
  t.finish();
})();
