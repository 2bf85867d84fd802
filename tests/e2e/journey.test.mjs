// A practice's first day in the real window against the stand-in cloud: a new member signs up,
// creates the practice in the first-run set-up, lands on the empty dashboard, is still signed in
// when the program starts again on the same data and keyring, and signs out and back in with the
// password. Every screen is saved as a screenshot; in Spanish no English text shows on any of them.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { until } from './webdriver.mjs';

import {
  catalogue,
  click,
  cloudEnv,
  englishLeft,
  fill,
  forgetRememberedSignIn,
  headingShown,
  HEADINGS,
  launch,
  screenshot,
  signUpAndSetUp,
  startCloud,
  VISIBLE_TEXTS,
} from './app.mjs';

function journey(lang) {
  const t = (key) => catalogue(lang)[key];
  const practice = lang === 'es' ? 'Clínica Dental Sonrisa' : 'Bright Smile Dental';

  describe(`a new practice's first day (${lang})`, () => {
    const tmp = mkdtempSync(path.join(os.tmpdir(), `kalvoro-e2e-journey-${lang}-`));
    let cloud;
    let env;
    let driver;

    // Saves the screen and, in Spanish, checks that nothing on it is left in English.
    const atScreen = async (name) => {
      const file = await screenshot(driver, `journey-${lang}-${name}.png`);
      assert.ok(statSync(file).size > 1000, file);
      if (lang === 'es') assert.deepEqual(await englishLeft(driver), [], `English text on the ${name} screen`);
    };

    before(async () => {
      forgetRememberedSignIn();
      cloud = await startCloud(tmp);
      env = cloudEnv(tmp, cloud, { LANG: 'en_US.UTF-8' });
      driver = await launch(env);
    });

    after(async () => {
      await driver?.stop();
      cloud?.proc.kill('SIGTERM');
      forgetRememberedSignIn();
      rmSync(tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    });

    it('signs up and creates the practice in the first-run set-up', async () => {
      await signUpAndSetUp(driver, { lang, email: `first.day.${lang}@clinic.test`, practice, atScreen });
    });

    it('lands on the empty dashboard of the new practice', async () => {
      await headingShown(driver, t('nav.dashboard'));
      const texts = await driver.execute(VISIBLE_TEXTS);
      assert.ok(texts.includes(practice), `the practice name is shown: ${texts.join(' | ')}`);
      assert.ok(await driver.execute('return !!document.querySelector(\'a[href="/patients"]\')'), 'the sidebar offers the patients page');
      assert.equal(await driver.execute('return document.querySelectorAll(\'[role="alert"]\').length'), 0);
      await atScreen('dashboard');
    });

    it('is still signed in after the program starts again', async () => {
      await driver.stop();
      driver = await launch(env);
      await headingShown(driver, t('nav.dashboard'));
      assert.ok(!(await driver.execute(HEADINGS)).includes(t('login.welcome')));
      assert.ok((await driver.execute(VISIBLE_TEXTS)).includes(practice));
      await atScreen('dashboard-after-restart');
    });

    it('signs out and back in with the password, straight to the dashboard', async () => {
      await until(() => driver.execute('const b = document.querySelector(".user-button"); if (!b) return false; b.click(); return true'), {
        what: 'the user menu',
      });
      await click(driver, t('nav.logout'), '[role="menu"]');
      await headingShown(driver, t('login.welcome'));
      await fill(driver, t('login.email'), `first.day.${lang}@clinic.test`);
      await fill(driver, t('login.password'), 'Consulta2026');
      await atScreen('sign-in-again');
      await click(driver, t('login.signIn'));
      await headingShown(driver, t('nav.dashboard'));
      assert.ok((await driver.execute(VISIBLE_TEXTS)).includes(practice), 'the set-up is not asked for again');
      await atScreen('dashboard-after-sign-in');
    });
  });
}

journey('en');
journey('es');
