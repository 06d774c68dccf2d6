// Recorded state documents, shaped as the app's state document, one per case the page draws.
'use strict';

const fs = require('fs');
const path = require('path');

const top = path.resolve(__dirname, '../../..');
const png = (file) => 'data:image/png;base64,' + fs.readFileSync(path.join(top, file)).toString('base64');
const LOGO = png('assets/branding/TrailvexLogo-256.png');
const CREST = png('desktop/app/velkarn-crest.png');

function addon(over) {
  return Object.assign({
    id: 'tolvane-coach',
    name: 'Trailvex',
    about: 'Routes, timers and coaching for the starting zones.',
    wanted: true,
    available: true,
    unlock: null,
    needs: [],
    state: 'current',
    text: 'Up to date.',
    installed: '1.5.0',
    has_old_build: false,
    offered: '1.5.0',
    build: 'a1b2c3d4',
    releases: [],
    notes: [],
    game: 'WoW Tolvane',
    testing: false,
    progress: null,
    upgrade: null,
    edition_name: 'Starting zones',
  }, over);
}

const COMING = addon({
  id: 'annalore',
  name: 'Annalore',
  about: 'Lore companion for the guild.',
  wanted: false,
  available: false,
  unlock: {kind: 'coming', text: 'Being rebuilt. It appears here when it\'s ready.'},
  state: 'locked',
  text: 'Being rebuilt. It appears here when it\'s ready.',
  installed: null,
  offered: null,
  build: null,
  game: 'Other',
  edition_name: null,
});

function state(over) {
  return Object.assign({
    sharing: true,
    uploaded: null,
    logo: LOGO,
    signed_in: false,
    name: null,
    member: false,
    app_update: null,
    crest: CREST,
    welcome: false,
    signin: {busy: false, url: null, error: null},
    addons: [addon({}), COMING],
    checking: false,
    checked: '2 min ago',
    game: '/home/player/Games/World of Warcraft/_classic_',
    start_with_windows: false,
    login_label: 'Start with Windows',
    version: 'dev',
    log_file: '/home/player/.tolvane-coach-app/trailvex.log',
    tray: true,
  }, over);
}

const SIGNED_IN = {signed_in: true, name: 'Ysolde', member: true};
const RELEASES = [
  {version: '1.5.0', date: '2026-12-01', notes: [
    {title: 'New', items: ['Route hints for Elwynn.', 'A timer for rare spawns.']},
    {title: 'Fixed', items: ['The map arrow no longer jumps.']}]},
  {version: '1.4.0', date: '2026-11-02', notes: [{title: 'Changes', items: ['First public build.']}]},
];

const LONG = 'Velkarn'.repeat(12);
const LONG_PATH = '/home/player/' + 'very-long-folder-name/'.repeat(8) + '_classic_';

// name, the document, and what the page must show and do with it.
module.exports = [
  {
    name: 'welcome',
    state: state({welcome: true, addons: [addon({state: 'pending', text: 'Checking for updates\u2026', installed: null, offered: null}), COMING], checked: null, checking: true}),
  },
  {
    name: 'busy-signin',
    state: state({welcome: true, signin: {busy: true, url: 'https://companion.trailvex.app/auth/discord?state=Zm9vYmFyYmF6&port=51234', error: null}}),
  },
  {
    name: 'signed-in',
    state: state(Object.assign({}, SIGNED_IN, {
      uploaded: 'Sent 12 new rows. (just now)',
      start_with_windows: true,
      addons: [addon({edition_name: 'Velkarn edition', releases: RELEASES}), COMING],
    })),
  },
  {
    name: 'downloading',
    state: state(Object.assign({}, SIGNED_IN, {
      checking: true,
      addons: [addon({state: 'downloading', text: 'Downloading\u2026 42%', progress: 0.42, installed: '1.4.0', offered: '1.5.0'}), COMING],
    })),
  },
  {
    name: 'waiting',
    state: state(Object.assign({}, SIGNED_IN, {
      addons: [addon({state: 'waiting', text: 'Update ready. It installs when you close the game.', installed: '1.4.0', offered: '1.5.0', testing: true, releases: RELEASES}), COMING],
    })),
  },
  {
    name: 'locked',
    state: state({
      addons: [addon({}), addon({
        id: 'tolvane-raid', name: 'Tolvane Raid', about: 'Raid tools for Velkarn members.', wanted: false,
        available: false, needs: ['Trailvex'],
        unlock: {kind: 'members', text: 'Join the Velkarn guild on Discord to unlock this.', url: 'https://discord.example/velkarn'},
        state: 'locked', text: 'Join the Velkarn guild on Discord to unlock this.', installed: null, offered: null, build: null,
      }), COMING],
    }),
  },
  {
    name: 'error',
    state: state({
      signin: {busy: false, url: null, error: 'Discord could not be reached. Try again later.'},
      game: null,
      addons: [addon({state: 'error', text: 'The build source must use https.', installed: null, has_old_build: true}), COMING],
    }),
  },
  {
    name: 'app-update',
    state: state(Object.assign({}, SIGNED_IN, {app_update: {state: 'downloading', progress: 0.27}})),
  },
  {
    // A pass that stopped before the packages: the cards and the settings say why, and
    // nothing says that updates are being checked.
    name: 'pass-stopped',
    state: state({
      checking: false,
      checked: null,
      check_failed: 'Trailvex found no game folder; choose yours with Choose\u2026 under Game folder in the Trailvex window.',
      addons: [addon({state: 'error', text: 'Trailvex found no game folder; choose yours with Choose\u2026 under Game folder in the Trailvex window.', offered: null, build: null}), COMING],
    }),
  },
  {
    // An unticked addon: not kept up to date, its installed build and its folders named; an
    // unticked addon that is not installed says nothing of folders.
    name: 'unticked',
    state: state(Object.assign({}, SIGNED_IN, {
      version: '0a1b2c3d',
      published: '2026-12-01T09:30:00Z',
      app_updates: 'Updates come through your package manager.',
      addons: [
        addon({wanted: false, state: 'off', text: 'Not kept up to date.', offered: null, build: null, folders: ['Trailvex', 'Trailvex_Mail'], removable: true}),
        addon({id: 'tolvane-raid', name: 'Tolvane Raid', wanted: false, state: 'off', text: 'Not kept up to date.', installed: null, offered: null, build: null, folders: []}),
        COMING],
    })),
  },
  {
    // A ticked addon with its earlier build kept: the card offers to go back to it.
    name: 'go-back',
    state: state(Object.assign({}, SIGNED_IN, {
      addons: [addon({installed: '1.5.0', offered: '1.5.0', go_back: '1.4.0', held: false}), COMING],
    })),
  },
  {
    // Gone back and held: the card says so, offers Let go, and no longer offers to go back.
    name: 'held',
    state: state(Object.assign({}, SIGNED_IN, {
      addons: [addon({state: 'held', text: 'Kept at 1.4.0 (you went back from 1.5.0). Trailvex offers builds newer than 1.5.0; Let go to take 1.5.0 again.',
                      installed: '1.4.0', offered: '1.5.0', go_back: null, held: true}), COMING],
    })),
  },
  {
    // Going back needs a restart while the game runs: it waits, with Install now and Let go.
    name: 'going-back-waits',
    state: state(Object.assign({}, SIGNED_IN, {
      addons: [addon({state: 'waiting', text: 'Goes back to 1.4.0 when you close the game.', installed: '1.5.0', offered: null, held: true}), COMING],
    })),
  },
  {
    // Unticked addons: one waits to be removed until the game closes, one was removed and
    // can be put back, one could not be removed and says why.
    name: 'removing',
    state: state(Object.assign({}, SIGNED_IN, {
      addons: [
        addon({wanted: false, state: 'off', text: 'Not kept up to date.', offered: null, build: null, folders: ['Trailvex'], removable: true,
               undo: {what: 'remove', text: 'Removes from AddOns when you close the game.', failed: false}}),
        addon({id: 'tolvane-raid', name: 'Tolvane Raid', wanted: false, state: 'off', text: 'Not kept up to date.', installed: null, offered: null, build: null,
               folders: ['TolvaneRaid'], removable: false, put_back: '2.1'}),
        addon({id: 'tolvane-mail', name: 'Tolvane Mail', wanted: false, state: 'off', text: 'Not kept up to date.', offered: null, build: null,
               folders: ['TolvaneMail'], removable: true,
               undo: {what: 'remove', text: 'The addon\u2019s folders were not moved out of AddOns; they are all still in place. Close anything that has one of its files open, then try again.', failed: true}}),
        COMING],
    })),
  },
  {
    // Saved files with kept copies: the account's and a character's; one restore waits for
    // the game to close.
    name: 'saved-files',
    state: state(Object.assign({}, SIGNED_IN, {
      saved_files: [
        {file: '/home/player/Games/World of Warcraft/_classic_/WTF/Account/TESSA/SavedVariables/Trailvex.lua', name: 'Account settings',
         copies: [{copy: 'c2.lua', at: '3 January 2027, 09:45'}, {copy: 'c1.lua', at: '2 January 2027, 21:10'}], restore: null},
        {file: '/home/player/Games/World of Warcraft/_classic_/WTF/Account/TESSA/Argent Dawn/Tessa/SavedVariables/Trailvex.lua', name: 'Tessa \u2013 Argent Dawn',
         copies: [{copy: 'c3.lua', at: '1 January 2027, 18:02'}],
         restore: {copy: 'c3.lua', at: '1 January 2027, 18:02', text: 'Trailvex puts your saved file back when you close the game: the game would write over it.', failed: false}},
      ],
    })),
  },
  {
    // Discord's account is not in the guild's Discord: the next step, another sign-in, and a
    // way to put the message away.
    name: 'signin-refused',
    state: state({
      signin: {busy: false, url: null, error: 'That Discord account is not in the Velkarn Discord.', refused: 'not_member'},
    }),
  },
  {
    // Discovery found two clients and cannot choose: the page lists them for a click; the
    // folder the player chose before was refused, and the page says why.
    name: 'choose-client',
    state: state({
      game: null,
      check_failed: 'Trailvex found more than one game folder; choose the one you play under Game folder in the Trailvex window.',
      game_error: '/home/player/Games/World of Warcraft has no Interface/AddOns folder. Pick the client folder, such as _classic_beta_.',
      clients: ['/home/player/Games/World of Warcraft/_classic_beta_', '/home/player/Games/World of Warcraft/_retail_'],
    }),
  },
  {
    name: 'no-tray',
    state: state(Object.assign({}, SIGNED_IN, {tray: false})),
  },
  {
    // The server no longer takes the sign-in: said once, with the way back, in place of the
    // welcome.
    name: 'signin-ended',
    state: state({welcome: true, signin: {busy: false, url: null, error: null, refused: null, ended: true}}),
  },
  {
    // The settings file could not be read whole: what went back to its default and where the
    // old file is.
    name: 'settings-damaged',
    state: state({settings_damaged: 'Trailvex could not read all of its settings file, so the Trailvex server and the build source went back to the defaults. The old file is kept as /home/player/.tolvane-coach-app/companion.json.bad.'}),
  },
  {
    // Just installed: the status line names the version, the versions line does not again;
    // a coming addon whose about is its lock reason shows it once.
    name: 'installed',
    state: state(Object.assign({}, SIGNED_IN, {
      uploaded: 'Sent 1 new row. (just now)',
      addons: [addon({state: 'installed', text: 'Installed 1.5.0. It loads next time you start the game.'}),
               Object.assign({}, COMING, {about: COMING.unlock.text})],
    })),
  },
  {
    name: 'long-texts',
    state: state(Object.assign({}, SIGNED_IN, {
      name: LONG,
      uploaded: 'Upload failed, will try again: ' + 'the companion server answered with something unexpected '.repeat(3) + '(4 min ago)',
      game: LONG_PATH,
      addons: [
        addon({name: 'Trailvex ' + LONG, about: 'About '.repeat(60), text: 'Trailvex: ' + 'a very long failure message '.repeat(8), state: 'error',
               needs: ['Annalore', 'Some addon with a rather long name'], edition_name: 'Velkarn edition', testing: true, installed: '1.4.0-beta.3+' + 'f'.repeat(40), offered: '1.5.0-rc.1+' + 'e'.repeat(40)}),
        COMING],
    })),
  },
];
