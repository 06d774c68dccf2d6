// The page's own work per state poll in headless Chromium, served as the app serves it to the
// player's browser: ours, where an unchanged document comes back as its tag alone and the
// images by their short names once, against the reference, where every poll brings the whole
// document with both images in it (as the app answered before). For each, per poll: the JSON
// the page reads and writes out (characters, time), the script and task time of the page's
// process (Chromium's own counters, which include the fetch itself: about 0.6 ms of script a
// poll for a bare fetch on this route), the bytes of the answers, and the changes made to the
// page. Prints ours, the reference's and the ratio. The reference's images are the page tests'
// (the PNG files as they are, larger than the app's 128 x 128 ones).
// Usage: node page_poll_bench.js [polls]   (run by page-poll.sh)
'use strict';

const fs = require('fs');
const path = require('path');

const top = path.resolve(__dirname, '../..');
const {chromium} = require(path.join(top, 'desktop/tests/page/node_modules/playwright-core'));
const CASES = require(path.join(top, 'desktop/tests/page/states'));
const HTML = fs.readFileSync(path.join(top, 'desktop/app/ui.html'), 'utf8');
const PAGE_URL = 'http://127.0.0.1:8/';
const POLLS = Math.max(2, Number(process.argv[2]) || 30);

const whole = CASES.find((c) => c.name === 'signed-in').state;
const NAMES = {'image:0123456789abcdef0123456789abcdef': whole.logo,
               'image:fedcba9876543210fedcba9876543210': whole.crest};
const named = Object.assign({}, whole, {logo: Object.keys(NAMES)[0], crest: Object.keys(NAMES)[1]});

// One run of the page: `answer(args)` gives the body of each state poll.
async function run(browser, answer) {
  const context = await browser.newContext({viewport: {width: 400, height: 540}});
  let polls = 0, bytes = 0;
  await context.route('**/*', (r) => {
    const request = r.request();
    if (request.url() === PAGE_URL) return r.fulfill({status: 200, contentType: 'text/html', body: HTML});
    const url = new URL(request.url());
    const args = JSON.parse(request.postData() || '[]');
    let body = 'null';
    if (url.pathname === '/api/state') {
      body = answer(args);
      polls += 1;
      bytes += body.length;
    } else if (url.pathname === '/api/image') {
      body = JSON.stringify(NAMES[args[0]] || '');
    }
    return r.fulfill({status: 200, contentType: 'application/json', body});
  });
  const page = await context.newPage();
  // The page's JSON work: the characters it parses and writes out, and the time it takes.
  await page.addInitScript(() => {
    const json = window.__json = {chars: 0, ms: 0};
    const parse = JSON.parse, stringify = JSON.stringify;
    JSON.parse = function (text) {
      const t0 = performance.now();
      try { return parse.apply(this, arguments); } finally {
        json.ms += performance.now() - t0;
        json.chars += String(text).length;
      }
    };
    JSON.stringify = function () {
      const t0 = performance.now();
      const out = stringify.apply(this, arguments);
      json.ms += performance.now() - t0;
      json.chars += typeof out === 'string' ? out.length : 0;
      return out;
    };
  });
  await page.goto(PAGE_URL);
  await page.getByText('Ysolde').waitFor({timeout: 10000});
  await page.waitForTimeout(1500);  // the images and the first draw
  await page.evaluate(() => {
    window.__mutations = 0;
    new MutationObserver((list) => { window.__mutations += list.length; })
        .observe(document.body, {subtree: true, childList: true, attributes: true, characterData: true});
  });
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const metrics = async () => Object.fromEntries(
      (await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const json = () => page.evaluate(() => Object.assign({}, window.__json));
  const before = await metrics(), json0 = await json();
  const polls0 = polls, bytes0 = bytes;
  while (polls - polls0 < POLLS) await page.waitForTimeout(200);
  const after = await metrics(), json1 = await json();
  const n = polls - polls0;
  const result = {
    chars: (json1.chars - json0.chars) / n,
    json: (json1.ms - json0.ms) / n * 1e3,
    script: (after.ScriptDuration - before.ScriptDuration) / n * 1e6,
    task: (after.TaskDuration - before.TaskDuration) / n * 1e6,
    bytes: (bytes - bytes0) / n,
    mutations: await page.evaluate(() => window.__mutations),
    polls: n,
  };
  await context.close();
  return result;
}

async function main() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  try {
    const ours = await run(browser, (args) => JSON.stringify(
        args[0] === 't1' ? {tag: 't1'} : {tag: 't1', state: named}));
    const reference = await run(browser, () => JSON.stringify(whole));
    const row = (label, key, unit) => console.log(
        `  ${label.padEnd(22)} ours ${ours[key].toFixed(1).padStart(9)} ${unit}, reference ` +
        `${reference[key].toFixed(1).padStart(9)} ${unit}, ratio ${(ours[key] / reference[key]).toPrecision(3)}`);
    console.log(`the page's work per unchanged state poll (${ours.polls} and ${reference.polls} polls, Chromium)`);
    row('JSON read and written', 'chars', 'ch');
    row('time in JSON', 'json', 'us');
    row('script time', 'script', 'us');
    row('task time', 'task', 'us');
    row('answer body', 'bytes', 'B ');
    console.log(`  changes to the page:   ours ${ours.mutations}, reference ${reference.mutations} (goal: none)`);
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
