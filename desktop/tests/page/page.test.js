// The page ui.html in headless Chromium with a stub bridge fed recorded state documents:
// each renders without script errors or network requests, its controls call the right bridge
// methods, and a screenshot of each is kept.
// Usage: node page.test.js <folder for the screenshots>
'use strict';

const fs = require('fs');
const path = require('path');
const assert = require('assert');
const {chromium} = require('playwright-core');
const CASES = require('./states');

const top = path.resolve(__dirname, '../../..');
const HTML = fs.readFileSync(path.join(top, 'desktop/app/ui.html'), 'utf8');
const OUT = path.resolve(process.argv[2] || path.join(top, 'build/page-artifacts'));
const PAGE_URL = 'http://trailvex.invalid/ui.html';
const METHODS = ['state', 'sign_in', 'reopen_signin', 'cancel_signin', 'skip_signin', 'sign_out',
  'set_wanted', 'check_now', 'open_addons', 'pick_game', 'update_now', 'toggle_start',
  'toggle_sharing', 'open_backups', 'quit', 'go_back', 'let_go', 'remove_addon', 'put_back',
  'restore_saved', 'dismiss_settings_notice'];

// The stand-in for the app's bridge: every call is recorded; `state` answers the document the
// test set; names outside the table are refused, as the app refuses them; `__fail` names
// methods that fail with a message.
function stubBridge(methods) {
  window.__calls = [];
  window.__state = null;
  window.__fail = {};
  window.trailvex = new Proxy({}, {
    get(target, name) {
      if (typeof name !== 'string' || name === 'then') return undefined;
      return (...args) => {
        window.__calls.push({method: name, args});
        if (!methods.includes(name)) return Promise.reject(new Error('no such method: ' + name));
        if (window.__fail[name]) return Promise.reject(new Error(window.__fail[name]));
        if (name === 'state') return Promise.resolve(JSON.parse(JSON.stringify(window.__state)));
        return Promise.resolve(null);
      };
    },
  });
}

async function open(browser, doc, viewport) {
  const context = await browser.newContext({viewport, reducedMotion: 'reduce'});
  const problems = [];
  const requests = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url === PAGE_URL) return route.fulfill({status: 200, contentType: 'text/html', body: HTML});
    requests.push(url);
    return route.abort();
  });
  const page = await context.newPage();
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
  await page.addInitScript(stubBridge, METHODS);
  await page.addInitScript((d) => { window.__state = d; }, doc);
  await page.goto(PAGE_URL);
  await page.waitForFunction(() => window.__calls.some((c) => c.method === 'state'));
  await page.waitForTimeout(300);  // the first answer is drawn
  return {context, page, problems, requests};
}

const calls = (page) => page.evaluate(() => window.__calls.filter((c) => c.method !== 'state'));
const clear = (page) => page.evaluate(() => { window.__calls = []; });

// Clicks `locator` and checks that exactly `method` with `args` reached the bridge.
async function expectCall(page, locator, method, args) {
  await clear(page);
  await locator.click();
  await page.waitForFunction((m) => window.__calls.some((c) => c.method === m), method,
                             {timeout: 10000});
  const made = await calls(page);
  assert.deepStrictEqual(made, [{method, args}], `clicking should call ${method}`);
}

const button = (page, name) => page.getByRole('button', {name, exact: true});

// What each case checks beyond rendering cleanly.
const CHECKS = {
  async welcome(page) {
    await page.getByText('Welcome to Trailvex').waitFor();
    assert.strictEqual(await page.getByText('Checking for updates\u2026').count(), 2);
    // Before the first upload is told, the first screen says what sharing sends and where its
    // switch is; the switch says it too.
    await page.locator('#welcome').getByText('Trailvex sends what the addon records in game to the Velkarn guild\u2019s server; the switch Share what the game records, under Game and app, turns that off.').waitFor();
    assert.strictEqual(await page.getByRole('switch', {name: 'Share what the game records'}).getAttribute('aria-describedby'), 'sharing-help uploaded');
    await page.locator('#sharing-help').getByText('Sends what the addon records in game, and your feedback, to the Velkarn guild\u2019s server while Trailvex runs.').waitFor();
    await expectCall(page, button(page, 'Sign in with Discord'), 'sign_in', []);
    await expectCall(page, button(page, 'Continue without signing in'), 'skip_signin', []);
    // Keyboard: Tab reaches the sign-in button and Enter presses it.
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    await clear(page);
    let reached = false;
    for (let i = 0; i < 15 && !reached; i++) {
      await page.keyboard.press('Tab');
      reached = await page.evaluate(() => document.activeElement.id === 'welcome-signin');
    }
    assert.ok(reached, 'Tab should reach "Sign in with Discord"');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__calls.some((c) => c.method === 'sign_in'));
    assert.strictEqual(await page.getByRole('heading', {name: 'Welcome to Trailvex'}).count(), 1);
  },
  async 'busy-signin'(page) {
    await page.getByText('Waiting for Discord…').waitFor();
    await page.getByText('https://companion.trailvex.app/auth/discord?state=Zm9vYmFyYmF6&port=51234').waitFor();
    assert.strictEqual(await page.getByText('Welcome to Trailvex').isVisible(), false);
    await expectCall(page, button(page, 'Open again'), 'reopen_signin', []);
    await expectCall(page, button(page, 'Cancel'), 'cancel_signin', []);
  },
  async 'signed-in'(page) {
    await page.getByText('Ysolde').waitFor();
    await page.getByText('Velkarn member', {exact: true}).waitFor();
    await page.getByText('Sent 12 new rows. (just now)').waitFor();
    await expectCall(page, button(page, 'Sign out'), 'sign_out', []);
    await expectCall(page, page.getByRole('checkbox', {name: 'Trailvex', exact: true}), 'set_wanted',
                     ['tolvane-coach', false]);
    assert.strictEqual(await page.getByRole('checkbox', {name: 'Annalore'}).isDisabled(), true);
    await expectCall(page, button(page, 'Check now'), 'check_now', []);
    await expectCall(page, button(page, 'Choose…'), 'pick_game', []);
    await expectCall(page, button(page, 'Open AddOns folder'), 'open_addons', []);
    await expectCall(page, button(page, 'Open backups folder'), 'open_backups', []);
    await page.getByText('/home/player/.tolvane-coach-app/trailvex.log', {exact: true}).waitFor();
    // With a tray icon the app quits from its menu; the page offers no Quit of its own.
    assert.strictEqual(await button(page, 'Quit Trailvex').count(), 0);
    await expectCall(page, page.getByRole('switch', {name: 'Start with Windows'}), 'toggle_start', [false]);
    await expectCall(page, page.getByRole('switch', {name: 'Share what the game records'}),
                     'toggle_sharing', [false]);
    // What's new opens the releases, newest first, and closes again.
    const news = button(page, 'What’s new');
    assert.strictEqual(await news.getAttribute('aria-expanded'), 'false');
    await news.click();
    await page.getByText('Route hints for Elwynn.').waitFor();
    await page.getByText('First public build.').waitFor();
    await page.waitForTimeout(1200);  // a poll in between keeps it open
    assert.ok(await page.getByText('Route hints for Elwynn.').isVisible());
    assert.strictEqual(await button(page, 'Hide what’s new').getAttribute('aria-expanded'), 'true');
    // A failing action tells the player why.
    await page.evaluate(() => { window.__fail.open_addons = 'No game client found.'; });
    await button(page, 'Open AddOns folder').click();
    await page.getByRole('alert').filter({hasText: 'No game client found.'}).waitFor();
  },
  async downloading(page) {
    await page.getByText('Downloading… 42%').waitFor();
    const bar = page.getByRole('progressbar', {name: 'Trailvex progress'});
    assert.strictEqual(await bar.getAttribute('aria-valuenow'), '42');
    await page.getByText('Installed 1.4.0 · Newest 1.5.0').waitFor();
    await page.getByText('Checking for updates…').waitFor();
  },
  async waiting(page) {
    await page.getByText('Update ready. It installs when you close the game.').waitFor();
    await page.locator('.badge.test:visible').filter({hasText: 'Test build'}).waitFor();
    await expectCall(page, page.getByRole('button', {name: 'Install now: Trailvex'}), 'update_now',
                     ['tolvane-coach']);
  },
  async locked(page) {
    const tick = page.getByRole('checkbox', {name: 'Tolvane Raid'});
    assert.strictEqual(await tick.isDisabled(), true);
    // The reason shows once, on the lock line, not again as the state.
    const reason = page.getByText('Join the Velkarn guild on Discord to unlock this.');
    assert.strictEqual(await reason.filter({visible: true}).count(), 1);
    await page.getByText('Needs Trailvex. Ticking this ticks it too.').waitFor();
    await button(page, 'How to unlock').waitFor();
    // The unlock page is another site: its tab gets no hold on this one (it could send the
    // player's Trailvex tab to a look-alike page) and is not told where the player came from.
    await page.context().route('https://discord.example/**', (route) =>
      route.fulfill({status: 200, contentType: 'text/html', body: '<title>Velkarn</title>'}));
    const [tab] = await Promise.all([page.context().waitForEvent('page'),
                                     button(page, 'How to unlock').click()]);
    await tab.waitForLoadState();
    assert.strictEqual(tab.url(), 'https://discord.example/velkarn');
    assert.strictEqual(await tab.evaluate(() => window.opener), null, 'the unlock tab has an opener');
    assert.strictEqual(await tab.evaluate(() => document.referrer), '');
    await tab.close();
    await page.getByText('Not signed in').waitFor();
    await expectCall(page, button(page, 'Sign in with Discord'), 'sign_in', []);
  },
  async error(page) {
    await page.getByRole('alert').filter({hasText: 'Discord could not be reached. Try again later.'}).waitFor();
    await page.getByText('The build source must use https.').waitFor();
    await page.getByText('Installed: an earlier build').waitFor();
    await page.getByText(/No game folder found/).waitFor();
  },
  async 'app-update'(page) {
    await page.getByText('Downloading a Trailvex update… 27%').waitFor();
    const bar = page.getByRole('progressbar', {name: 'Trailvex update'});
    assert.strictEqual(await bar.getAttribute('aria-valuenow'), '27');
    // A build that updates itself says nothing of a package manager.
    assert.strictEqual(await page.getByText(/package manager/).count(), 0);
  },
  async 'app-update-failed'(page) {
    const why = 'The Trailvex update was not installed: the download does not match the signed ' +
                'build (damaged or replaced). Trailvex carries on as it is and tries again in 15 minutes.';
    await page.locator('#app-update').filter({hasText: why}).waitFor();
    assert.ok(await page.locator('#app-update').evaluate((e) => e.classList.contains('bad')));
    assert.strictEqual(await page.getByRole('progressbar', {name: 'Trailvex update'}).count(), 0);
  },
  async 'pass-stopped'(page) {
    const reason = 'Trailvex found no game folder; choose yours with Choose\u2026 under Game folder in the Trailvex window.';
    // The card gives the reason; the check line says the check did not get through and
    // where to read why, so the same sentence is not read twice on one screen.
    await page.locator('#state-tolvane-coach').filter({hasText: reason}).waitFor();
    await page.locator('#checked').filter({hasText: 'The last check did not get through; see Addons above.'}).waitFor();
    assert.ok(await page.locator('#checked').evaluate((e) => e.classList.contains('bad')));
    assert.strictEqual(await page.getByText(reason).count(), 1, 'the reason is given once');
    assert.strictEqual(await page.getByText('Checking for updates\u2026').count(), 0);
    assert.strictEqual(await page.getByText('Not checked yet').count(), 0);
    assert.strictEqual(await page.getByText(/^Last checked/).count(), 0);
    // A pass that runs again says so in place of the reason.
    await page.evaluate(() => { window.__state = Object.assign({}, window.__state, {checking: true}); });
    await page.locator('#checked').filter({hasText: 'Checking for updates\u2026'}).waitFor({timeout: 5000});
    assert.strictEqual(await page.locator('#checked').evaluate((e) => e.classList.contains('bad')), false);
  },
  async 'go-back'(page) {
    const back = page.getByRole('button', {name: 'Go back to 1.4.0: Trailvex'});
    assert.strictEqual(await back.textContent(), 'Go back to 1.4.0');
    assert.strictEqual(await button(page, 'Let go').count(), 0);
    await expectCall(page, back, 'go_back', ['tolvane-coach']);
  },
  async held(page) {
    await page.getByText('Kept at 1.4.0 (you went back from 1.5.0). Trailvex offers builds newer ' +
                         'than 1.5.0; Let go to take 1.5.0 again.').waitFor();
    assert.strictEqual(await page.getByRole('button', {name: /^Go back/}).count(), 0);
    assert.strictEqual(await page.getByRole('button', {name: /^Install now/}).count(), 0);
    await expectCall(page, page.getByRole('button', {name: 'Let go: Trailvex'}), 'let_go', ['tolvane-coach']);
  },
  async 'going-back-waits'(page) {
    await page.getByText('Goes back to 1.4.0 when you close the game.').waitFor();
    await expectCall(page, page.getByRole('button', {name: 'Install now: Trailvex'}), 'update_now',
                     ['tolvane-coach']);
    await expectCall(page, page.getByRole('button', {name: 'Let go: Trailvex'}), 'let_go', ['tolvane-coach']);
  },
  async removing(page) {
    await page.getByText('Removes from AddOns when you close the game.').waitFor();
    // Asked already: no second Remove on that card.
    assert.strictEqual(await page.getByRole('button', {name: 'Remove from AddOns: Trailvex'}).count(), 0);
    const failed = page.getByText(/were not moved out of AddOns/);
    assert.ok(await failed.evaluate((e) => e.classList.contains('bad')), 'a failed removal reads as a failure');
    await expectCall(page, page.getByRole('button', {name: 'Remove from AddOns: Tolvane Mail'}),
                     'remove_addon', ['tolvane-mail']);
    const putBack = page.getByRole('button', {name: 'Put back 2.1: Tolvane Raid'});
    assert.strictEqual(await putBack.textContent(), 'Put back');
    await expectCall(page, putBack, 'put_back', ['tolvane-raid']);
  },
  async 'saved-files'(page) {
    const list = page.getByRole('list', {name: 'Put a saved file back'});
    await list.getByText('Account settings', {exact: true}).waitFor();
    await list.getByText('Tessa \u2013 Argent Dawn', {exact: true}).waitFor();
    const pick = page.getByRole('combobox', {name: 'Copy of Account settings to put back'});
    assert.deepStrictEqual(await pick.locator('option').allTextContents(),
                           ['3 January 2027, 09:45', '2 January 2027, 21:10']);
    // The copy the player picks survives the polls in between.
    await pick.selectOption('c1.lua');
    await page.waitForTimeout(1200);
    await expectCall(page, page.getByRole('button', {name: 'Restore Account settings'}), 'restore_saved',
                     ['/home/player/Games/World of Warcraft/_classic_/WTF/Account/TESSA/SavedVariables/Trailvex.lua', 'c1.lua']);
    // The character's restore waits for the game to close; the page says so and offers no second.
    await page.getByText('Trailvex puts your saved file back when you close the game: the game would write over it.').waitFor();
    assert.ok(await page.getByRole('button', {name: 'Restore Tessa \u2013 Argent Dawn'}).isDisabled());
    await expectCall(page, button(page, 'Open backups folder'), 'open_backups', []);
  },
  async unticked(page) {
    const card = page.getByRole('listitem').filter({has: page.getByRole('checkbox', {name: 'Trailvex', exact: true})});
    assert.strictEqual(await page.getByRole('checkbox', {name: 'Trailvex', exact: true}).isChecked(), false);
    await card.getByText('Not kept up to date').waitFor();
    await card.getByText('Installed 1.5.0', {exact: true}).waitFor();
    await card.getByText('Its folders Trailvex, Trailvex_Mail stay in AddOns, so the game still ' +
                         'loads them.').waitFor();
    const raid = page.getByRole('listitem').filter({has: page.getByRole('checkbox', {name: 'Tolvane Raid'})});
    await raid.getByText('Not kept up to date').waitFor();
    assert.strictEqual(await raid.getByText(/stays? in AddOns/).count(), 0, 'nothing installed, no folder to keep');
    assert.strictEqual(await raid.getByRole('button', {name: /Remove from AddOns/}).count(), 0,
                       'nothing installed, nothing to remove');
    // Removing is undone with Put back, so it asks for no confirmation.
    await expectCall(page, page.getByRole('button', {name: 'Remove from AddOns: Trailvex'}),
                     'remove_addon', ['tolvane-coach']);
    assert.strictEqual(await page.getByText('Checking for updates\u2026').count(), 0);
    // The app's footer: its publication day, the build id aside.
    await page.getByText('Trailvex, published 1 December 2026 (build 0a1b2c3d)').waitFor();
    // A published Linux build says who brings its updates.
    await page.getByText('Updates come through your package manager.', {exact: true}).waitFor();
    await expectCall(page, page.getByRole('checkbox', {name: 'Trailvex', exact: true}), 'set_wanted',
                     ['tolvane-coach', true]);
  },
  async 'signin-refused'(page) {
    const alert = page.getByRole('alert').filter({hasText: 'That Discord account is not in the Velkarn Discord.'});
    await alert.waitFor();
    await alert.getByText(/choose \u201cNot you\?\u201d to switch accounts/).waitFor();
    await alert.getByText(/Ask a Velkarn officer in game for an invite/).waitFor();
    await expectCall(page, button(page, 'Sign in with another account'), 'sign_in', []);
    await button(page, 'Dismiss').click();
    await alert.waitFor({state: 'hidden'});
    await page.waitForTimeout(1500);  // polls bring the same failure: it stays put away
    assert.strictEqual(await alert.isVisible(), false);
    // A later attempt that fails shows its failure again.
    await page.evaluate(() => { window.__state = Object.assign({}, window.__state, {signin: {busy: true, url: null, error: null, refused: null}}); });
    await page.getByText('Waiting for Discord…').waitFor({timeout: 5000});
    await page.evaluate(() => { window.__state = Object.assign({}, window.__state, {signin: {busy: false, url: null, error: 'That Discord account has no member role in Velkarn yet.', refused: 'no_role'}}); });
    const again = page.getByRole('alert').filter({hasText: 'That Discord account has no member role in Velkarn yet.'});
    await again.waitFor({timeout: 5000});
    await again.getByText('A Velkarn officer gives your account its member role. Ask one in game, then sign in again.').waitFor();
    await button(page, 'Sign in again').waitFor();
  },
  async 'choose-client'(page) {
    await page.getByRole('alert').filter({hasText: '/home/player/Games/World of Warcraft has no Interface/AddOns folder. Pick the client folder, such as _classic_beta_.'}).waitFor();
    // The same client-folder name where no game folder is set.
    // The folder line agrees with the list of found folders below it.
    await page.getByText('No game folder chosen yet.').waitFor();
    assert.strictEqual(await page.getByText(/No game folder found/).count(), 0);
    // No card gives the reason the check stopped: the check line does.
    await page.locator('#checked').filter({hasText: 'Trailvex found more than one game folder; choose the one you play under Game folder in the Trailvex window.'}).waitFor();
    await page.getByText('Trailvex found these game folders. Which one do you play?').waitFor();
    assert.strictEqual(await page.getByRole('group').getByRole('button').count(), 2);
    await expectCall(page, button(page, 'Use /home/player/Games/World of Warcraft/_retail_'), 'pick_game',
                     ['/home/player/Games/World of Warcraft/_retail_']);
    await expectCall(page, button(page, 'Choose…'), 'pick_game', []);
    // Once a folder is taken the list and the refusal go.
    await page.evaluate(() => { window.__state = Object.assign({}, window.__state, {game: '/home/player/Games/World of Warcraft/_retail_', game_error: null, clients: []}); });
    await page.getByRole('group').waitFor({state: 'hidden', timeout: 5000});
    assert.strictEqual(await page.locator('#game-error').isVisible(), false);
  },
  async 'no-tray'(page) {
    // Nothing shows the tray icon on this desktop: the page is where the player quits.
    await page.getByText('Your desktop shows no tray icon, so Trailvex stops here.').waitFor();
    await expectCall(page, button(page, 'Quit Trailvex'), 'quit', []);
  },
  async 'signin-ended'(page) {
    const alert = page.getByRole('alert').filter({hasText: 'Your Discord sign-in has ended'});
    await alert.waitFor();
    await alert.getByText(/Sign in again to get the Velkarn members/).waitFor();
    assert.strictEqual(await page.getByText('Welcome to Trailvex').isVisible(), false, 'the ended sign-in is told in place of the welcome');
    await page.getByText('Not signed in').waitFor();
    await expectCall(page, button(page, 'Sign in again'), 'sign_in', []);
  },
  async 'settings-damaged'(page) {
    const alert = page.getByRole('alert').filter({hasText: 'could not read all of its settings file'});
    await alert.waitFor();
    await alert.getByText(/companion\.json\.bad/).waitFor();
    // The app keeps the dismissal, so a new page (another browser tab) does not show it again.
    await expectCall(page, alert.getByRole('button', {name: 'Dismiss'}), 'dismiss_settings_notice', []);
    await alert.waitFor({state: 'hidden'});
    await page.waitForTimeout(1300);  // the next poll brings the same notice: it stays put away
    assert.strictEqual(await alert.isVisible(), false);
  },
  async installed(page) {
    const card = page.getByRole('listitem').filter({has: page.getByRole('checkbox', {name: 'Trailvex', exact: true})});
    await card.getByText('Installed 1.5.0. It loads next time you start the game.').waitFor();
    assert.strictEqual(await card.getByText('Installed 1.5.0', {exact: true}).count(), 0, 'the version is said once');
    const coming = page.getByRole('listitem').filter({has: page.getByRole('checkbox', {name: 'Annalore'})});
    assert.strictEqual(await coming.getByText('Being rebuilt.').filter({visible: true}).count(), 1);
    await page.getByText('Sent 1 new row. (just now)').waitFor();
  },
  async 'long-texts'(page) {
    await page.getByText(/Upload failed, will try again/).waitFor();
  },
};

// The page's sentences in a rendered state, held to the rules every text the player reads
// keeps (desktop/tests/wording_test.cpp holds the app's own texts to the same): a sentence
// begins with a capital and ends with a full stop, a count agrees with its noun, a path uses
// the platform's separator, a build is named by its version label, and no card shows a line
// twice. Gives the problems found.
async function wordingProblems(page, windows) {
  return page.evaluate((windows) => {
    const SENTENCES = ['#addons .card .state', '#addons .card .lock', '#addons .card .hint',
      '#addons .card .about', '#uploaded', '#checked', '#game-path.muted', '#game-error',
      '#signin-error-text', '#signin-next', '#settings-damaged-text', '.welcome p', '#sharing-help',
      '#no-addons', '#busy .muted', '#quit-setting .muted', '#app-updates', '#clients-label', '#who-out .muted',
      '#saved-setting .muted'];
    const visible = (e) => e.offsetParent !== null && !e.closest('[hidden]');
    const problems = [];
    const say = (text, what) => problems.push(what + ': ' + JSON.stringify(text));
    for (const selector of SENTENCES) {
      for (const e of document.querySelectorAll(selector)) {
        if (!visible(e)) continue;
        // The age of a notice stands after it in parentheses; a progress after its ellipsis.
        const text = e.textContent.trim().replace(/ \([^()]*ago\)$| \(just now\)$/, '')
            .replace(/\u2026 \d+%$/, '\u2026');
        if (!text || text.endsWith(':')) continue;  // a lead-in to what follows it
        if (/^[a-z]/.test(text)) say(text, 'begins in lower case');
        if (!/[.?!\u2026]$/.test(text)) say(text, 'has no full stop at its end');
        if (/(^|[^0-9.])1 (new )?(rows|files|folders|tries|items|addons|builds|minutes)\b/.test(text)) say(text, 'a count of one with a plural');
        if (/(^|[^0-9.])([02-9]|[1-9][0-9]+) (new )?(row|file|folder|try|item|addon|build|minute)\b/.test(text)) say(text, 'a count of many with a singular');
      }
    }
    const all = document.body.innerText;
    if (!windows && all.includes('\\')) say(all.slice(all.indexOf('\\') - 40, all.indexOf('\\') + 20), 'a backslash on Linux');
    if (windows) {
      const slash = /[\w.]\/[\w.]/.exec(all.replace(/https?:\/\/\S*/g, '').replace(/\/reload/g, ''));
      if (slash) say(all.slice(slash.index - 40, slash.index + 20), 'a forward slash in a Windows path');
    }
    for (const card of document.querySelectorAll('#addons .card')) {
      const lines = [...card.querySelectorAll('.about, .lock, .hint, .state, .versions')]
          .filter(visible).map((e) => e.textContent.trim()).filter(Boolean);
      const seen = new Set();
      for (const line of lines) { if (seen.has(line)) say(line, 'a card line shown twice'); seen.add(line); }
      // A build id (eight or more hex digits) where the build has a version label.
      for (const line of lines) if (/\b(?=[0-9a-f]*[0-9])(?=[0-9a-f]*[a-f])[0-9a-f]{8,}\b/.test(line)) say(line, 'a build named by its id');
    }
    return problems;
  }, windows);
}

// The document as the Windows app would send it: its paths in Windows' form.
function windowsDoc(doc) {
  // In these documents a "/" stands only in paths (and addresses, which keep theirs).
  const path = (text) => text.includes('://') ? text
      : text.replace(/\/home\/player\//g, 'C:\\Users\\player\\').replace(/\//g, '\\');
  const walk = (v) => typeof v === 'string' ? (v.startsWith('data:') ? v : path(v))
      : Array.isArray(v) ? v.map(walk)
      : v && typeof v === 'object' ? Object.fromEntries(Object.entries(v).map(([k, x]) => [k, walk(x)])) : v;
  return Object.assign(walk(doc), {login_label: 'Start with Windows'});
}

// The page as the Windows app serves it to the browser: no window bridge, the calls over
// POST /api/<method>, the state the document given.
async function openServed(browser, doc, viewport) {
  const context = await browser.newContext({viewport, reducedMotion: 'reduce'});
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (route.request().url() === PAGE_URL) return route.fulfill({status: 200, contentType: 'text/html', body: HTML});
    if (url.origin === new URL(PAGE_URL).origin && url.pathname === '/api/state')
      return route.fulfill({status: 200, contentType: 'application/json', body: JSON.stringify(doc)});
    if (url.origin === new URL(PAGE_URL).origin && url.pathname.startsWith('/api/'))
      return route.fulfill({status: 200, contentType: 'application/json', body: 'null'});
    return route.abort();
  });
  const page = await context.newPage();
  await page.goto(PAGE_URL);
  await page.waitForFunction(() => document.getElementById('version').textContent !== '');
  await page.waitForTimeout(300);
  return {context, page};
}

async function noSideways(page, name) {
  const width = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
  assert.ok(width[0] <= width[1], `${name}: the page is wider than the window (${width})`);
}

async function main() {
  fs.mkdirSync(OUT, {recursive: true});
  for (const f of fs.readdirSync(OUT)) if (f.endsWith('.png')) fs.rmSync(path.join(OUT, f));
  for (const mode of ['linux-window', 'windows-browser']) fs.rmSync(path.join(OUT, mode), {recursive: true, force: true});
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  let failed = 0;
  try {
    assert.deepStrictEqual(Object.keys(CHECKS).sort(), CASES.map((c) => c.name).sort());
    for (const c of CASES) {
      const sizes = [{width: 400, height: 540, tag: ''}, {width: 360, height: 420, tag: '-360x420'}];
      for (const size of sizes) {
        const label = c.name + size.tag;
        const {context, page, problems, requests} = await open(browser, c.state, size);
        try {
          if (!size.tag) await CHECKS[c.name](page);
          await noSideways(page, label);
          await page.screenshot({path: path.join(OUT, label + '.png'), fullPage: !size.tag});
          assert.deepStrictEqual(problems, [], `${label}: script errors`);
          assert.deepStrictEqual(requests, [], `${label}: network requests`);
          console.log('ok   ' + label);
        } catch (e) {
          failed++;
          console.log('FAIL ' + label + ': ' + (e && e.stack || e));
          await page.screenshot({path: path.join(OUT, label + '-failed.png'), fullPage: true}).catch(() => {});
        } finally {
          await context.close();
        }
      }
    }
    // The first card's status, the line a player opens the window for, is whole on the first
    // screen without scrolling: in the window's size at its first start, which is what a
    // 1366x768 screen shows, and in the window filling such a screen.
    for (const size of [{width: 400, height: 540}, {width: 1366, height: 768}]) {
      for (const c of CASES) {
        if (c.name === 'long-texts' && size.width === 400) continue;  // a status of many lines
        const label = `first-status-${c.name}-${size.width}x${size.height}`;
        const {context, page} = await open(browser, c.state, size);
        try {
          const box = await page.evaluate(() => {
            const state = document.querySelector('#addons .card .state');
            if (!state) return null;
            const r = state.getBoundingClientRect();
            return {top: r.top, bottom: r.bottom, left: r.left, right: r.right,
                    header: document.querySelector('header').getBoundingClientRect().bottom,
                    cut: state.scrollWidth > state.clientWidth || state.scrollHeight > state.clientHeight,
                    text: state.textContent};
          });
          assert.ok(box && box.text, `${label}: the first card has no status`);
          assert.ok(box.top >= box.header, `${label}: under the header (${JSON.stringify(box)})`);
          assert.ok(box.bottom <= size.height, `${label}: below the window (${JSON.stringify(box)})`);
          assert.ok(box.left >= 0 && box.right <= size.width, `${label}: beside the window`);
          assert.ok(!box.cut, `${label}: its text is cut`);
          console.log('ok   ' + label);
        } catch (e) {
          failed++;
          console.log('FAIL ' + label + ': ' + (e && e.stack || e));
          await page.screenshot({path: path.join(OUT, label + '-failed.png')}).catch(() => {});
        } finally {
          await context.close();
        }
      }
    }
    // Every state in the Linux window (the bridge the window gives the page) and in the
    // Windows browser (the page as the app serves it), at the window's first-start size and
    // filling a 1366x768 screen: its sentences keep the rules, and a screenshot of each is
    // kept in <out>/linux-window and <out>/windows-browser.
    for (const mode of ['linux-window', 'windows-browser']) {
      fs.mkdirSync(path.join(OUT, mode), {recursive: true});
      for (const c of CASES) {
        for (const size of [{width: 400, height: 540}, {width: 1366, height: 768}]) {
          const label = `${mode}/${c.name}-${size.width}x${size.height}`;
          const windows = mode === 'windows-browser';
          const {context, page} = windows
              ? await openServed(browser, windowsDoc(c.state), size)
              : await open(browser, Object.assign({}, c.state, {login_label: 'Start at login'}), size);
          try {
            const problems = await wordingProblems(page, windows);
            if (c.name !== 'long-texts') assert.deepStrictEqual(problems, [], `${label}: wording`);
            await page.screenshot({path: path.join(OUT, label + '.png'), fullPage: true});
            console.log('ok   ' + label);
          } catch (e) {
            failed++;
            console.log('FAIL ' + label + ': ' + (e && e.stack || e));
          } finally {
            await context.close();
          }
        }
      }
    }
    // The rules find what they are for: a document with one fault of each kind.
    {
      const bad = CASES.find((c) => c.name === 'signed-in').state;
      const doc = Object.assign({}, bad, {
        uploaded: 'Sent 1 new rows. (just now)',
        game: null, clients: [],
        game_error: '/games has no Interface\\AddOns folder.',
        addons: [Object.assign({}, bad.addons[0], {state: 'error', text: 'could not download the build', about: 'Up to date.'}),
                 Object.assign({}, bad.addons[0], {id: 'other', name: 'Other', state: 'installed', text: 'Installed fe29db92.', installed: null})],
      });
      const {context, page} = await open(browser, doc, {width: 400, height: 540});
      try {
        const found = (await wordingProblems(page, false)).join('\n');
        for (const kind of ['a count of one with a plural', 'begins in lower case', 'has no full stop at its end',
                            'a backslash on Linux', 'a build named by its id'])
          assert.ok(found.includes(kind), `the rules should find ${kind}:\n${found}`);
        console.log('ok   wording-rules');
      } catch (e) {
        failed++;
        console.log('FAIL wording-rules: ' + (e && e.stack || e));
      } finally {
        await context.close();
      }
    }
    // Polls that bring the same document change nothing on the page; a changed document is
    // drawn, and a failed action puts its control back although the document is the same.
    {
      const doc = CASES.find((c) => c.name === 'signed-in').state;
      const {context, page, problems} = await open(browser, doc, {width: 400, height: 540});
      try {
        await page.evaluate(() => {
          window.__mutations = 0;
          new MutationObserver((list) => { window.__mutations += list.length; window.__what = (window.__what || []).concat(list.map((m) => m.type + ' ' + (m.target.id || m.target.nodeName) + ' ' + (m.attributeName || ''))); })
              .observe(document.body, {subtree: true, childList: true, attributes: true,
                                       characterData: true});
        });
        await clear(page);
        await page.waitForTimeout(3500);
        const quiet = await page.evaluate(() => [window.__mutations,
          window.__calls.filter((c) => c.method === 'state').length]);
        assert.ok(quiet[1] >= 3, `the page polled ${quiet[1]} times`);
        assert.strictEqual(quiet[0], 0, 'unchanged documents changed the page: ' + JSON.stringify(await page.evaluate(() => window.__what)));
        await page.evaluate(() => { window.__state = Object.assign({}, window.__state, {version: 'abcd1234'}); });
        await page.getByText('abcd1234').waitFor({timeout: 5000});

        const sharing = page.locator('#sharing');
        const before = await sharing.isChecked();
        await page.evaluate(() => { window.__fail.toggle_sharing = 'the registry said no'; });
        await sharing.click({force: true});
        await page.getByText('the registry said no').waitFor({timeout: 5000});
        await page.waitForFunction((b) => document.getElementById('sharing').checked === b, before,
                                   {timeout: 5000});
        assert.deepStrictEqual(problems, []);
        console.log('ok   quiet-polls');
      } catch (e) {
        failed++;
        console.log('FAIL quiet-polls: ' + (e && e.stack || e));
      } finally {
        await context.close();
      }
    }
    // A page that is given no bridge and was not served by the app (opened as a file) says
    // where it belongs instead of failing.
    {
      const context = await browser.newContext({viewport: {width: 400, height: 540}});
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      await page.goto('file://' + path.join(top, 'desktop/app/ui.html'));
      try {
        await page.getByText('This page runs inside the Trailvex app.').waitFor({timeout: 5000});
        assert.deepStrictEqual(errors, []);
        console.log('ok   no-bridge');
      } catch (e) {
        failed++;
        console.log('FAIL no-bridge: ' + e);
      }
      await context.close();
    }
    // Served over http without the window's bridge (the page in the player's browser): the
    // page's calls are POST /api/<method> with the arguments as a JSON array and the session
    // the launch page left in the tab's storage in a header (never a cookie); the answers are
    // the methods' own, a failure's {"error"} reaches the player, a lost app is told, and an
    // ended session (403) is told in words, after which the page calls no more.
    {
      const context = await browser.newContext({viewport: {width: 400, height: 540}});
      await context.addInitScript(() => {
        if (location.hostname === 'trailvex.invalid') sessionStorage.setItem('trailvex', 'c0ffee');
      });
      const posts = [];
      let up = true;
      let doc = CASES.find((c) => c.name === 'signed-in').state;
      let ended = false;
      await context.route('**/*', async (r) => {
        const request = r.request();
        const url = new URL(request.url());
        if (request.url() === PAGE_URL) {
          return r.fulfill({status: 200, contentType: 'text/html', body: HTML});
        }
        if (url.origin === new URL(PAGE_URL).origin && url.pathname.startsWith('/api/')) {
          const method = url.pathname.slice(5);
          posts.push({verb: request.method(), method, body: request.postData(),
                      type: request.headers()['content-type'],
                      session: request.headers()['x-trailvex-session'],
                      cookie: request.headers()['cookie']});
          if (ended) return r.fulfill({status: 403, body: ''});
          if (!up) return r.abort();
          if (method === 'state') {
            return r.fulfill({status: 200, contentType: 'application/json', body: JSON.stringify(doc)});
          }
          if (method === 'open_addons') {
            return r.fulfill({status: 500, contentType: 'application/json',
                              body: JSON.stringify({error: 'No game client found.'})});
          }
          return r.fulfill({status: 200, contentType: 'application/json', body: 'null'});
        }
        return r.abort();
      });
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      try {
        await page.goto(PAGE_URL);
        await page.getByText('Ysolde').waitFor({timeout: 5000});
        await page.getByRole('checkbox', {name: 'Trailvex', exact: true}).click();
        const deadline = Date.now() + 5000;
        while (!posts.some((p) => p.method === 'set_wanted') && Date.now() < deadline) {
          await page.waitForTimeout(50);
        }
        const wanted = posts.find((p) => p.method === 'set_wanted');
        assert.ok(wanted, 'the tick should reach the app');
        assert.strictEqual(wanted.verb, 'POST');
        assert.deepStrictEqual(JSON.parse(wanted.body), ['tolvane-coach', false]);
        assert.strictEqual(wanted.type, 'application/json');
        // The first poll holds no document yet; an answer without a tag is a whole document.
        assert.deepStrictEqual(JSON.parse(posts.find((p) => p.method === 'state').body), ['']);
        await button(page, 'Open AddOns folder').click();
        await page.getByRole('alert').filter({hasText: 'No game client found.'}).waitFor();
        assert.ok(posts.every((p) => p.session === 'c0ffee' && p.cookie === undefined),
                  'every call carries the session in its header and no cookie');
        up = false;  // the app quit: the page says so after a few polls
        await page.getByText('Trailvex is not answering. Retrying…').waitFor({timeout: 10000});
        assert.ok(await page.locator('#offline-open').isHidden());
        // Back, then gone while installing its own update: the page says Trailvex restarted,
        // where its page is now, and how to open it again.
        doc = Object.assign({}, doc, {app_update: {state: 'installing', progress: 1}});
        up = true;
        await page.getByText('Installing the Trailvex update. The app restarts in a moment.').waitFor({timeout: 10000});
        up = false;
        await page.getByText(/^Trailvex restarted to finish its update and opened its page again in a new tab/).waitFor({timeout: 10000});
        await page.locator('#offline-open').filter({hasText: 'notification area'}).waitFor();
        up = true;
        ended = true;  // the app was started again: this page's session is over
        await page.getByText('This Trailvex page has ended. Open Trailvex again from its icon.')
            .first().waitFor({timeout: 10000});
        assert.ok(!(await page.getByText('Trailvex is not answering. Retrying…').isVisible()));
        const asked = posts.length;
        await page.waitForTimeout(2500);
        assert.strictEqual(posts.length, asked, 'an ended page calls no more');
        assert.deepStrictEqual(errors, []);
        console.log('ok   fetch-transport');
      } catch (e) {
        failed++;
        console.log('FAIL fetch-transport: ' + (e && e.stack || e));
      }
      await context.close();
    }
    // In the browser the poll names the document the page holds: an unchanged one comes back
    // as its tag alone and changes nothing on the page, a new tag brings the new document; the
    // images come by their short names, each asked for once.
    {
      const context = await browser.newContext({viewport: {width: 400, height: 540}});
      const full = CASES.find((c) => c.name === 'signed-in').state;
      const names = {'image:0123456789abcdef0123456789abcdef': full.logo,
                     'image:fedcba9876543210fedcba9876543210': full.crest};
      let doc = Object.assign({}, full, {logo: Object.keys(names)[0], crest: Object.keys(names)[1]});
      let tag = 't1';
      const polls = [], images = [];
      await context.route('**/*', async (r) => {
        const request = r.request();
        const url = new URL(request.url());
        if (request.url() === PAGE_URL) return r.fulfill({status: 200, contentType: 'text/html', body: HTML});
        const args = JSON.parse(request.postData() || '[]');
        const json = (body) => r.fulfill({status: 200, contentType: 'application/json', body: JSON.stringify(body)});
        if (url.pathname === '/api/state') {
          polls.push(args);
          return json(args[0] === tag ? {tag} : {tag, state: doc});
        }
        if (url.pathname === '/api/image') {
          images.push(args[0]);
          return names[args[0]] ? json(names[args[0]]) : r.fulfill({status: 404, body: '{"error": "no such image"}'});
        }
        return r.abort();
      });
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      try {
        await page.goto(PAGE_URL);
        await page.getByText('Ysolde').waitFor({timeout: 5000});
        await page.waitForFunction((uri) => document.getElementById('logo').src === uri && !document.getElementById('logo').hidden, full.logo, {timeout: 5000});
        for (const id of ['crest-small', 'badge-crest'])
          assert.strictEqual(await page.evaluate((i) => document.getElementById(i).src, id), full.crest, id);
        await page.evaluate(() => {
          window.__mutations = 0;
          new MutationObserver((list) => { window.__mutations += list.length; })
              .observe(document.body, {subtree: true, childList: true, attributes: true, characterData: true});
        });
        const before = polls.length;
        await page.waitForTimeout(3500);
        assert.ok(polls.length - before >= 3, `the page polled ${polls.length - before} times`);
        assert.deepStrictEqual(polls[0], ['']);
        assert.ok(polls.slice(1).every((p) => p.length === 1 && p[0] === 't1'), JSON.stringify(polls));
        assert.strictEqual(await page.evaluate(() => window.__mutations), 0, 'an unchanged document changed the page');
        doc = Object.assign({}, doc, {version: 'abcd1234'});
        tag = 't2';
        await page.getByText('abcd1234').waitFor({timeout: 5000});
        assert.deepStrictEqual(images.sort(), Object.keys(names).sort(), 'each image is asked for once');
        assert.deepStrictEqual(errors, []);
        console.log('ok   tagged-polls');
      } catch (e) {
        failed++;
        console.log('FAIL tagged-polls: ' + (e && e.stack || e));
      }
      await context.close();
    }
  } finally {
    await browser.close();
  }
  console.log(failed ? `${failed} page case(s) failed` : `all page cases passed; screenshots in ${OUT}`);
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
