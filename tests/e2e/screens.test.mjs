// The interface's first screens in the real window: with nobody signed in the sign-in page shows,
// a reload at a deep address still finds the page's scripts, and in Spanish no English text is left.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { click, englishLeft, screenshot } from './app.mjs';
import { Driver, kalvoroBinary, until } from './webdriver.mjs';

const heading = (text) => `return [...document.querySelectorAll('h1,h2')].some((h) => h.textContent.trim() === ${JSON.stringify(text)})`;

describe('first screens', () => {
  let driver;
  const tmp = mkdtempSync(path.join(os.tmpdir(), 'kalvoro-e2e-screens-'));

  before(async () => {
    driver = await Driver.start({ env: { TMPDIR: tmp, XDG_DATA_HOME: path.join(tmp, 'data'), LANG: 'en_US.UTF-8' } });
    await driver.newSession(kalvoroBinary(), ['--automation']);
    await until(() => driver.execute(heading('Welcome')), { what: 'the sign-in page' });
  });

  after(async () => {
    await driver?.stop();
    rmSync(tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  });

  it('shows the sign-in page at /login with the e-mail field focused', async () => {
    assert.match(await driver.url(), /^kalvoro-app:\/\/localhost\/login$/);
    assert.equal(await driver.execute('return document.activeElement && document.activeElement.type'), 'email');
        const file = await screenshot(driver, 'screens-sign-in.png');
    assert.ok(statSync(file).size > 1000);
  });

  it('loads its scripts again after a reload at a deep address', async () => {
    await driver.execute('window.location.href = "/patients/42/chart?tab=notes"; return null');
    await until(() => driver.execute(`return location.pathname === '/login' && ${heading('Welcome').slice('return '.length)}`), {
      what: 'the sign-in page after a deep reload',
    });
    const failed = await driver.execute(`
      return performance.getEntriesByType('resource')
        .filter((r) => /\\/assets\\//.test(r.name))
        .map((r) => new URL(r.name).pathname)
        .filter((p) => !p.startsWith('/assets/'));
    `);
    assert.deepEqual(failed, []);
  });

  it('speaks only Spanish after switching the language', async () => {
    await click(driver, 'Español');
    await until(() => driver.execute(`return document.documentElement.lang === 'es'`), { what: 'the Spanish sign-in page' });
    const left = await englishLeft(driver);
    assert.deepEqual(left, []);
        await screenshot(driver, 'screens-sign-in-es.png');
    await click(driver, 'English');
  });
});
