// The calendar section in the real window, with key presses from the X server (xdotool): the owner
// connects Google Calendar through the desktop's browser (a test browser registered as the https
// handler in the journey's own XDG folders, which signs in at the providers' stand-in and comes back
// to the program's loopback listener), chooses a calendar, turns on full detail and sees its warning,
// is refused a time zone that is none, pushes an appointment with "Sync now" beside the visit booked
// before the connection (its type in the practice's words) and disconnects. Every
// screen is saved and checked for accessibility, in English and in Spanish (no English left).
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { kalvoroBinary, until } from './webdriver.mjs';
import { catalogue, certificates, englishLeft, headingShown, journeyPractice, screenshot, VISIBLE_TEXTS, windowId } from './app.mjs';

const besideProgram = (name) => path.join(path.dirname(kalvoroBinary()), name);

// The providers' stand-in on a free loopback port, with certificates of its own.
async function startProviders(dir) {
  mkdirSync(dir, { recursive: true });
  const certs = certificates(dir);
  const proc = spawn(besideProgram('kalvoro-calendar-standin'), ['--cert', certs.cert, '--key', certs.key], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /listening on (https:\/\/[^\s]+)/.exec(out);
      if (m) resolve(m[1]);
    });
    proc.on('exit', (code) => reject(new Error(`the calendar stand-in ended (${code}): ${out}`)));
  });
  const control = (route, body = {}) =>
    new Promise((resolve, reject) => {
      const req = https.request(`${url}/__control/${route}`, { method: 'POST', ca: readFileSync(certs.ca), headers: { 'Content-Type': 'application/json' } }, (res) => {
        let text = '';
        res.on('data', (d) => (text += d));
        res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(text)) : reject(new Error(`${route}: ${res.statusCode} ${text}`))));
      });
      req.on('error', reject);
      req.end(JSON.stringify(body));
    });
  return { proc, url, ca: certs.ca, control };
}

// The test browser as the desktop's https handler, in folders of the journey's own.
function desktopFolders(tmp, providers) {
  const data = path.join(tmp, 'data');
  const config = path.join(tmp, 'config');
  mkdirSync(path.join(data, 'applications'), { recursive: true });
  mkdirSync(config, { recursive: true });
  writeFileSync(path.join(data, 'applications', 'kalvoro-test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${besideProgram('kalvoro-test-browser')} %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n`);
  writeFileSync(path.join(config, 'mimeapps.list'), '[Default Applications]\nx-scheme-handler/https=kalvoro-test-browser.desktop\n');
  return {
    XDG_CONFIG_HOME: config,
    KALVORO_TEST_BROWSER_CA: providers.ca,
    KALVORO_TEST_BROWSER_LOG: path.join(tmp, 'browser.log'),
    KALVORO_TEST_CALENDAR_GOOGLE_URL: `${providers.url}/google`,
    KALVORO_TEST_CALENDAR_MICROSOFT_URL: `${providers.url}/microsoft`,
    KALVORO_TEST_CALENDAR_CA_FILE: providers.ca,
  };
}

// Every file under `dir` that holds one of the texts.
function filesHolding(dir, texts) {
  const found = [];
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const p = path.join(d, name);
      const st = statSync(p, { throwIfNoEntry: false });
      if (!st) continue;
      if (st.isDirectory()) walk(p);
      else if (st.isFile()) {
        const bytes = readFileSync(p);
        if (texts.some((t) => bytes.includes(t))) found.push(p);
      }
    }
  };
  walk(dir);
  return found;
}

// Puts the focus on the section's control named by its label (or a button by its text).
const FOCUS = `
  const [name] = arguments;
  const section = document.querySelector('.calendar-sync');
  if (!section) return false;
  const label = [...section.querySelectorAll('label')].find((l) => l.textContent.trim() === name);
  const el = (label && document.getElementById(label.htmlFor)) || [...section.querySelectorAll('button')].find((b) => b.textContent.trim() === name && !b.disabled);
  if (!el) return false;
  el.focus();
  return document.activeElement === el;
`;
const FOCUSED_VALUE = `return document.activeElement && 'value' in document.activeElement ? document.activeElement.value : null`;

function journey(lang) {
  const t = (key) => catalogue(lang)[key];
  describe(`calendar sync (${lang})`, () => {
    const tmp = mkdtempSync(path.join(os.tmpdir(), `kalvoro-e2e-calendar-${lang}-`));
    let providers;
    let desktop;
    const practice = journeyPractice({ name: 'calendar', lang, env: () => desktop });
    let driver;

    const shows = (text) => until(async () => (await driver.execute(VISIBLE_TEXTS)).some((s) => s.includes(text)), { what: `"${text}" on the screen` });
    const save = async (name) => {
      await screenshot(driver, `calendar-${lang}-${name}.png`);
      if (lang === 'es') assert.deepEqual(await englishLeft(driver), [], `English text on the ${name} screen`);
    };
    const focus = (name) => until(() => driver.execute(FOCUS, [name]), { what: `the focus on "${name}"` });
    const press = async (...keys) => {
      execFileSync('xdotool', ['key', '--delay', '60', ...keys]);
      await sleep(120);
    };
    const type = async (text) => {
      execFileSync('xdotool', ['type', '--delay', '40', text]);
      await until(async () => (await driver.execute(FOCUSED_VALUE)) === text, { what: `"${text}" typed`, attempts: 60 });
    };

    before(async () => {
      providers = await startProviders(path.join(tmp, 'providers'));
      await providers.control('calendars', {
        provider: 'google',
        answer: { items: [{ id: 'primary', summary: 'Ana', primary: true }, { id: 'team', summary: 'Team' }] },
      });
      desktop = desktopFolders(practice.tmp, providers);
      driver = await practice.start();
      // A visit booked before any calendar was connected.
      const early = await practice.invoke('create_patient', { input: { first_name: 'Marta', last_name: 'Ibáñez' } });
      await practice.invoke('create_appointment', {
        input: { patient_id: early.id, date: '2031-05-05', start_time: '08:00', end_time: '08:30', appointment_type: 'consultation' },
      });
      execFileSync('xdotool', ['windowfocus', '--sync', windowId()]);
    });

    after(async () => {
      await practice.close();
      providers?.proc.kill('SIGTERM');
      rmSync(tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    });

    it('connects Google through the browser, configures the push, syncs an appointment and disconnects', async () => {
      await practice.go('/settings?tab=connections');
      await headingShown(driver, t('calendarSync.title'));
      await shows(t('calendarSync.providerLine').replace('{label}', t('calendarSync.providerGoogle')));
      await save('not-connected');

      // "Connect account" by the keyboard: the desktop opens the sign-in in its browser, which comes back.
      await focus(t('calendarSync.connect'));
      await press('Return');
      await until(async () => (await practice.invoke('calendar_status')).connected, { what: 'the sign-in', attempts: 600 });
      await shows(t('calendarSync.disconnect'));
      const visited = readFileSync(desktop.KALVORO_TEST_BROWSER_LOG, 'utf8');
      assert.match(visited, /^302 https:\/\/127\.0\.0\.1:\d+\/google\/o\/oauth2\/v2\/auth$/m);
      assert.match(visited, /^200 http:\/\/127\.0\.0\.1:\d+\/$/m);
      assert.deepEqual(await providers.control('problems', { provider: 'google' }), []);
      // The visit booked before the connection is its first push: queued at once, or sent already.
      const waiting = (await practice.invoke('calendar_status')).pending_count + (await providers.control('events', { provider: 'google' })).length;
      assert.ok(waiting >= 1, 'the visit booked before the connection is on its way');
      await save('connected');

      // The calendar and the detail, chosen from their lists by their first letters.
      await focus(t('calendarSync.calendar'));
      await press('t');
      await until(async () => (await practice.invoke('calendar_status')).calendar_id === 'team', { what: 'the calendar saved' });
      await focus(t('calendarSync.detail'));
      await press(t('calendarSync.detailFull')[0].toLowerCase());
      await shows(t('calendarSync.fullWarningGoogle'));
      assert.equal((await practice.invoke('calendar_status')).detail_level, 'full');
      await save('full-detail');

      // A time zone that is none is refused and sent nowhere; Enter leaves the field.
      await focus(t('calendarSync.timeZone'));
      await press('ctrl+a', 'BackSpace');
      await type('Mars/Olympus');
      await press('Return');
      await shows(t('calendarSync.tzInvalid'));
      assert.notEqual((await practice.invoke('calendar_status')).tz, 'Mars/Olympus');
      await save('bad-time-zone');
      await focus(t('calendarSync.timeZone'));
      await press('ctrl+a', 'BackSpace');
      await type('Europe/Madrid');
      await press('Return');
      await until(async () => (await practice.invoke('calendar_status')).tz === 'Europe/Madrid', { what: 'the time zone saved' });

      // An appointment booked now goes out with "Sync now".
      const patient = await practice.invoke('create_patient', { input: { first_name: 'Lucía', last_name: 'Paredes' } });
      await practice.invoke('create_appointment', { input: { patient_id: patient.id, date: '2031-05-06', start_time: '09:00', end_time: '09:45' } });
      await focus(t('calendarSync.syncNow'));
      await press('Return');
      const events = await until(async () => {
        const list = await providers.control('events', { provider: 'google' });
        return list.length === 2 && list.some((e) => e.body.summary === 'Marta Ibáñez' && e.body.description) ? list : null;
      }, { what: 'both events at the provider, in full detail' });
      const booked = events.find((e) => e.body.summary === 'Lucía Paredes');
      assert.equal(booked.calendar, 'team');
      assert.deepEqual(booked.body.start, { dateTime: '2031-05-06T09:00:00', timeZone: 'Europe/Madrid' });
      // The visit booked before the connection, its type in the practice's words, not its code.
      const earlier = events.find((e) => e.body.summary === 'Marta Ibáñez');
      assert.equal(earlier?.body.description, t('appointments.consultation'), JSON.stringify(events.map((e) => e.body)));
      await until(async () => (await practice.invoke('calendar_status')).pending_count === 0, { what: 'the queue emptied' });
      await save('synced');

      // Disconnect after the confirmation; the dialog's own button by the keyboard.
      await focus(t('calendarSync.disconnect'));
      await press('Return');
      await until(
        () => driver.execute(`const b = [...document.querySelectorAll('[role="alertdialog"] button')].find((x) => x.textContent.trim() === arguments[0]); if (!b) return false; b.focus(); return document.activeElement === b;`, [t('calendarSync.disconnect')]),
        { what: 'the confirmation' },
      );
      await save('disconnect-confirm');
      await press('Return');
      await until(async () => !(await practice.invoke('calendar_status')).connected, { what: 'the disconnection' });
      await shows(t('calendarSync.connect'));
      const status = await practice.invoke('calendar_status');
      assert.equal(status.enabled, false);
      assert.equal(status.calendar_id, 'team', 'the calendar settings stay');
      await save('disconnected');

      // The sign-in's tokens went to the keyring only: no file of the program's folders (data, logs,
      // trace, the web view's storage) holds one.
      const tokens = await providers.control('tokens', { provider: 'google' });
      assert.ok(tokens.refresh.length === 1 && tokens.access.length >= 2, JSON.stringify(tokens));
      assert.deepEqual(filesHolding(practice.tmp, [...tokens.refresh, ...tokens.access]), []);
    });
  });
}

journey('en');
journey('es');
