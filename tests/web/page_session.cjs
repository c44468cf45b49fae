// What both page tests share: headless Chromium with a phone-sized page that
// records dialogs (a script that ran) and page errors, and the pass/fail
// tally they report.
'use strict';
const { chromium } = require('playwright-core');

async function openPage(executablePath) {
  const browser = await chromium.launch({
    executablePath,
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  const page = await browser.newPage({ viewport: { width: 390, height: 844 } });
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  return { browser, page, dialogs, pageErrors };
}

function tally() {
  const t = { passes: 0, failures: 0 };
  t.check = (ok, what) => {
    if (ok) { t.passes++; return; }
    t.failures++;
    console.error('FAIL: ' + what);
  };
  t.finish = () => {
    console.log(`${t.passes} passed, ${t.failures} failed`);
    process.exit(t.failures ? 1 : 0);
  };
  return t;
}

module.exports = { openPage, tally };
