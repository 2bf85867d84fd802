// A try-out of the program (its keyring in memory, as the README offers on a machine without a
// desktop keyring) in the real window: it keeps its data in a throw-away folder of its own and says so
// on every screen; the data folder is never touched, so the next normal start, with the desktop
// keyring, opens it cleanly, and sweeps away the folder the killed try-out left.
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { until } from './webdriver.mjs';
import { catalogue, HEADINGS, INVOKE, journeyPractice, launch, screenshot } from './app.mjs';

const en = catalogue('en');
const BANNER = `return document.querySelector('[data-testid="tryout-banner"]')?.textContent ?? null`;

describe('a try-out, then a normal start', () => {
  const app = journeyPractice({ name: 'tryout', lang: 'en', env: { KALVORO_KEYRING_MEMORY: '1' } });
  let driver;
  let tryoutFolder;
  const dataFolder = () => path.join(app.tmp, 'data', 'com.talmerin.kalvoro');
  const banners = [];

  before(async () => {
    driver = await app.start({
      email: 'tryout@clinic.test',
      // Every screen on the way, from the sign-in page on, says it is a try-out.
      atScreen: async (name) => banners.push([name, await app.driver.execute(BANNER)]),
    });
  });

  after(() => app.close());

  it('keeps the practice in a throw-away folder of its own and says so on every screen', async () => {
    tryoutFolder = await app.invoke('get_tryout_folder');
    assert.equal(path.dirname(tryoutFolder), app.tmp, 'in the temporary folder');
    assert.match(path.basename(tryoutFolder), /^kalvoro-tryout-/);
    const info = await app.invoke('get_current_database_info');
    assert.equal(path.dirname(info.db_path), tryoutFolder);
    const patient = await app.invoke('create_patient', { input: { first_name: 'Prueba', last_name: 'Uno' } });
    assert.ok(patient.id);

    const shown = await until(() => driver.execute(BANNER), { what: 'the try-out notice on the dashboard' });
    assert.ok(shown.includes(en['startup.tryOutTitle']), shown);
    assert.ok(shown.includes(`(${tryoutFolder})`), shown);
    // The screens before the dashboard, from the sign-in page on.
    assert.ok(banners.length >= 6, JSON.stringify(banners));
    for (const [name, text] of banners) {
      assert.ok(text?.includes(en['startup.tryOutTitle']), `no try-out notice on the ${name} screen: ${text}`);
    }
    await screenshot(driver, 'tryout-dashboard.png');
    assert.equal(existsSync(dataFolder()), false, 'the data folder is not touched');
  });

  it('leaves the data folder untouched, and the next normal start opens it cleanly and sweeps the try-out away', async () => {
    // The driver kills the program (it cannot end in order), so its folder is left behind for the
    // next start to sweep; an orderly end removes it itself.
    await app.driver.stop();
    assert.equal(existsSync(dataFolder()), false, 'the data folder is not touched');

    // The same member's machine, started as usual with the desktop keyring.
    const { KALVORO_KEYRING_MEMORY: _, ...normal } = app.env;
    driver = app.driver = await launch(normal);
    await until(async () => (await driver.execute(HEADINGS)).includes(en['login.welcome']), { what: 'the sign-in page' });
    assert.deepEqual(await driver.executeAsync(INVOKE, ['get_startup_error', {}]), { ok: null });
    assert.deepEqual(await driver.executeAsync(INVOKE, ['get_tryout_folder', {}]), { ok: null });
    assert.equal(await driver.execute(BANNER), null);
    const info = await driver.executeAsync(INVOKE, ['get_current_database_info', {}]);
    assert.equal(info.ok.db_path, path.join(dataFolder(), 'personal.db'));
    assert.ok(readdirSync(dataFolder()).includes('personal.db'));
    assert.equal(existsSync(tryoutFolder), false, 'the killed try-out\'s folder is swept away');
    await screenshot(driver, 'tryout-then-normal-start.png');
  });
});
