// A player's path through the real app's page in Debian's Chromium, the page served by the
// app to the browser: the launch address the app handed to "the browser" (a line in a file),
// the welcome, the sign-in through the dev companion server's page, a package ticked and
// installed, optionally the game folder picked, and signing out. Screenshots of each step.
//
// Usage: node player.js --opened FILE --server URL --out FOLDER [--name NAME]
//                       [--callback-file FILE] [--hold FILE] [--pick COMMAND --pick-expect TEXT]
//   --opened         the file the app's browser stand-in appends each address it was given to
//   --callback-file  where the address the sign-in came back to is written (the test's own
//                    server's token, for its checks that the token reached no file)
//   --hold           once the package is installed, wait until this file exists
//   --pick           a shell command that answers the folder dialog once the page asked for
//                    it; the page must then show TEXT as the game folder
// Exits 0 when every step passed; prints one line a step.
'use strict';

const fs = require('fs');
const path = require('path');
const assert = require('assert');
const {execSync} = require('child_process');
const {chromium} = require('playwright-core');

function options() {
  const args = process.argv.slice(2);
  const out = {name: null};
  for (let i = 0; i < args.length; i += 2) out[args[i].replace(/^--/, '').replace('-', '_')] = args[i + 1];
  for (const need of ['opened', 'server', 'out'])
    if (!out[need]) throw new Error(`--${need} is needed`);
  return out;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// What the app handed the browser: an address (Windows), or on Linux a hand-off file of the
// player's own (0600, in a 0700 folder) that sends the browser on to the address, so that no
// secret stands in any process's arguments. The address; nothing for a file already used.
function handedOver(line) {
  if (/^https?:/.test(line)) return line;
  if (!fs.existsSync(line)) return null;
  assert.strictEqual(fs.statSync(line).mode & 0o777, 0o600, line);
  assert.strictEqual(fs.statSync(path.dirname(line)).mode & 0o777, 0o700, line);
  const found = /http-equiv=refresh content="0;url=([^"]+)"/.exec(fs.readFileSync(line, 'utf8'));
  assert.ok(found, 'the hand-off file leads nowhere: ' + line);
  return found[1].replace(/&amp;/g, '&');
}

// The next address the app opened that matches `pattern`, beyond the first `seen` lines: the
// address, the line as handed over, and how many lines there were.
async function opened(file, pattern, seen, seconds) {
  const until = Date.now() + seconds * 1000;
  while (Date.now() < until) {
    const lines = fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean) : [];
    for (const line of lines.slice(seen)) {
      const address = handedOver(line);
      if (address && pattern.test(address)) return {address, line, count: lines.length};
    }
    await sleep(200);
  }
  throw new Error(`the app opened no address like ${pattern} within ${seconds} s`);
}

// Opens what the app handed over as the browser would: the hand-off file itself when it is
// one, which sends the tab on.
async function follow(tab, handed) {
  if (handed.line === handed.address) return tab.goto(handed.address);
  await tab.goto(require('url').pathToFileURL(handed.line).href);
}

async function main() {
  const o = options();
  fs.mkdirSync(o.out, {recursive: true});
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const step = (text) => console.log('ok   ' + text);
  try {
    const context = await browser.newContext({viewport: {width: 480, height: 760}});
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    const shot = (name) => page.screenshot({path: path.join(o.out, name + '.png'), fullPage: true});

    // The page, from the address the app gave the browser; the secret leaves the address.
    const launch = await opened(o.opened, /^http:\/\/127\.0\.0\.1:\d+\/launch\//, 0, 120);
    assert.ok(/\/launch\/[0-9a-f]{64}$/.test(launch.address), launch.address);
    const origin = new URL(launch.address).origin;
    await follow(page, launch);
    await page.waitForURL(origin + '/', {timeout: 30000});
    // The session lives in this tab's storage, which no other origin (another port of
    // 127.0.0.1 included) can read; no cookie is set.
    assert.strictEqual((await context.cookies(origin)).length, 0);
    const session = await page.evaluate(() => sessionStorage.getItem('trailvex'));
    assert.ok(/^[0-9a-f]{64}$/.test(session || ''), 'the page holds its session');
    if (launch.line !== launch.address) {
      const until = Date.now() + 10000;
      while (fs.existsSync(launch.line) && Date.now() < until) await sleep(100);
      assert.ok(!fs.existsSync(launch.line), 'the hand-off file is removed once used');
    }
    // The session stays the tab's across a reload.
    await page.reload();
    step('launch address: the session handed to the page, the secret gone from the address');

    // The welcome, and the sign-in through the server's page in another tab.
    await page.getByText('Welcome to Trailvex').waitFor({timeout: 60000});
    await shot('1-welcome');
    await page.getByRole('button', {name: 'Sign in with Discord', exact: true}).click();
    // The sign-in starts at the app's own link, which sends the browser on to the server.
    const signin = await opened(o.opened, /^http:\/\/127\.0\.0\.1:\d+\/start\//, launch.count, 60);
    const tab = await context.newPage();
    let callback = null;  // the address the sign-in came back to, as the browser asked for it
    tab.on('request', (r) => { if (/\/callback\?/.test(r.url())) callback = r.url(); });
    await follow(tab, signin);
    await tab.waitForURL((u) => !u.toString().startsWith('file:') && !/\/start\//.test(u.toString()));
    assert.ok(tab.url().startsWith(o.server + '/auth/'), 'the link should lead to the server: ' + tab.url());
    await tab.locator('#member').click();
    await tab.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\//);
    await tab.waitForLoadState();
    // The callback's address, with its token, is taken out of the address bar and the history.
    assert.ok(callback, 'the sign-in came back to the app');
    await tab.waitForFunction(() => !/token=/.test(location.href), null, {timeout: 10000});
    assert.ok(!/token=/.test(tab.url()), 'the token stays in the address bar: ' + tab.url());
    if (o.callback_file) fs.writeFileSync(o.callback_file, callback + '\n', {mode: 0o600});
    const answered = await tab.textContent('body');
    await tab.screenshot({path: path.join(o.out, '2-signed-in-tab.png')});
    await tab.close();
    await page.bringToFront();
    await page.getByRole('button', {name: 'Sign out', exact: true}).waitFor({timeout: 60000});
    if (o.name) await page.getByText(o.name).first().waitFor();
    await shot('2-signed-in');
    step('signed in through the server (' + answered.trim().slice(0, 60) + ')');

    // Tick the package and see it installed.
    const box = page.getByRole('checkbox', {name: 'Trailvex', exact: true});
    assert.strictEqual(await box.isChecked(), false);
    await box.click();
    await page.getByText(/Installed 1\.4\.0/).first().waitFor({timeout: 240000});
    await shot('3-installed');
    step('package ticked and installed');
    // The logo and the crest, which the document names by short references, are drawn: the
    // page asked the app for each over its session.
    await page.waitForFunction(() => ['logo', 'crest-small', 'badge-crest'].every((id) => {
      const img = document.getElementById(id);
      return !img.hidden && img.complete && img.naturalWidth > 0;
    }), null, {timeout: 10000});
    step('logo and crest drawn from their references');

    // The settings' switches go to the app and come back in its state: after the action the
    // page holds the control a moment, then draws it from the app's state document again.
    for (const name of [/^Start (at login|with Windows)$/, /^Share what the game records$/]) {
      const toggle = page.getByRole('switch', {name});
      const before = await toggle.isChecked();
      for (const want of [!before, before]) {
        await toggle.click();
        await sleep(2500);
        assert.strictEqual(await toggle.isChecked(), want, String(name));
      }
    }
    await page.getByRole('button', {name: 'Check now', exact: true}).click();
    step('start at login and sharing switched and back, a check asked for');

    if (o.hold) {
      const until = Date.now() + 600000;
      while (!fs.existsSync(o.hold) && Date.now() < until) await sleep(250);
      assert.ok(fs.existsSync(o.hold), 'the test did not let the player go on');
    }

    if (o.pick) {
      await page.getByRole('button', {name: 'Choose…', exact: true}).click();
      // The dialog takes a moment to come up: the command is tried until it answers it.
      const until = Date.now() + 120000;
      for (;;) {
        try {
          execSync(o.pick, {stdio: 'inherit', timeout: 90000});
          break;
        } catch (e) {
          if (Date.now() > until) throw new Error('the folder dialog could not be answered');
          await sleep(1000);
        }
      }
      await page.locator('#game-path', {hasText: o.pick_expect}).waitFor({timeout: 60000});
      await shot('4-picked');
      step('game folder picked through the folder dialog');
    }

    await page.getByRole('button', {name: 'Sign out', exact: true}).click();
    await page.getByText('Welcome to Trailvex').waitFor({timeout: 60000});
    await shot('5-signed-out');
    step('signed out');
    assert.deepStrictEqual(errors, []);
    await context.close();
  } finally {
    await browser.close();
  }
}

main().then(() => process.exit(0), (e) => {
  console.error('FAIL ' + (e && e.stack || e));
  process.exit(1);
});
