// Signing up against the stand-in cloud in the real window: a new member registers and reaches the
// practice set-up with the tokens in the page's memory only. The same in Spanish shows no English
// text.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { Driver, kalvoroBinary, until } from './webdriver.mjs';
import { catalogue, CLICK, cloudEnv, englishLeft, FILL, forgetRememberedSignIn, HEADINGS, screenshot, startCloud } from './app.mjs';

function journey(lang) {
  const t = (key) => catalogue(lang)[key];
  const email = `new.member.${lang}@clinic.test`;

  describe(`a new member signs up (${lang})`, () => {
    let cloud;
    let driver;
    const tmp = mkdtempSync(path.join(os.tmpdir(), `kalvoro-e2e-signin-${lang}-`));
    const env = () => cloudEnv(tmp, cloud);
    const open = async () => {
      driver = await Driver.start({ env: env() });
      await driver.newSession(kalvoroBinary(), ['--automation']);
    };
    const headingShown = (text) => until(async () => (await driver.execute(HEADINGS)).includes(text), { what: `the heading "${text}"` });

    before(async () => {
      cloud = await startCloud(tmp);
      await open();
    });

    after(async () => {
      await driver?.stop();
      cloud?.proc.kill('SIGTERM');
      forgetRememberedSignIn();
      rmSync(tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    });

    it('creates the account from the sign-in page', async () => {
      await headingShown(catalogue('en')['login.welcome']);
      if (lang === 'es') {
        assert.ok(await driver.execute(CLICK, ['Español']));
        await headingShown(t('login.welcome'));
      }
      assert.ok(await driver.execute(CLICK, [t('login.createAccount')]));
      await headingShown(t('signup.title'));
      for (const [key, value] of [
        ['signup.firstName', 'Ana'],
        ['signup.lastName', 'Ruiz'],
        ['signup.email', email],
        ['signup.password', 'Consulta2026'],
        ['signup.confirmPassword', 'Consulta2026'],
      ]) {
        assert.ok(await driver.execute(FILL, [t(key), value]), key);
      }
            await screenshot(driver, `sign-up-${lang}.png`);
      if (lang === 'es') assert.deepEqual(await englishLeft(driver), []);
      assert.ok(await driver.execute(CLICK, [t('signup.submit')]));
    });

    it('reaches the practice set-up signed in, with the tokens in the page\'s memory only', async () => {
      await headingShown(t('setup.welcome'));
            await screenshot(driver, `first-run-setup-${lang}.png`);
      const stored = await driver.execute('return JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage })');
      assert.doesNotMatch(stored, /kalvoro_token|kalvoro_refresh_token|"at_|"rt_/);
      if (lang === 'es') assert.deepEqual(await englishLeft(driver), []);
    });
  });
}

journey('en');
journey('es');
