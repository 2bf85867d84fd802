// The organizations page against the stand-in cloud, in English and in Spanish: a member who belongs
// to two organizations picks one, sees it on the organizations page, switches to the other from the
// sidebar and sees that one, each with its own people.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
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
  launch,
  screenshot,
  signUpAndSetUp,
  startCloud,
  VISIBLE_TEXTS,
} from './app.mjs';

const GO = `
  history.pushState({}, '', arguments[0]);
  dispatchEvent(new PopStateEvent('popstate'));
  return true;
`;

const INVOKE = `
  const [cmd, args, done] = arguments;
  window.__kalvoroInvoke(cmd, args).then((v) => done({ ok: v }), (e) => done({ err: String(e.raw ?? e) }));
`;

// One request to the stand-in's control routes.
function control(cloud, route, body) {
  const url = new URL(route, cloud.url);
  const data = JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const req = https.request(
      url,
      { method: 'POST', ca: readFileSync(cloud.ca), headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(data) } },
      (res) => {
        let text = '';
        res.on('data', (d) => (text += d));
        res.on('end', () => (res.statusCode === 200 ? resolve(text) : reject(new Error(`${route}: ${res.statusCode} ${text}`))));
      },
    );
    req.on('error', reject);
    req.end(data);
  });
}

const organization = (id, name) => ({
  id, name, slug: id, ownerId: 'someone', businessName: null, role: 'owner', memberCount: 1,
  createdAt: '2026-01-01T00:00:00Z', updatedAt: '2026-01-01T00:00:00Z', nameUpdatedAt: null,
});

const SUMMARY = `return document.querySelector('.org-summary')?.textContent ?? null`;
const ROWS = `return [...document.querySelectorAll('.organizations-page tbody tr')].map((r) => r.textContent)`;

function journey(lang) {
  const t = (key) => catalogue(lang)[key];
  describe(`switching organizations (${lang})`, () => {
    const tmp = mkdtempSync(path.join(os.tmpdir(), `kalvoro-e2e-orgs-${lang}-`));
    let cloud;
    let env;
    let driver;

    const save = async (name) => {
      await screenshot(driver, `orgs-${lang}-${name}.png`);
      if (lang === 'es') assert.deepEqual(await englishLeft(driver), [], `English text on the ${name} screen`);
    };
    const go = (address) => driver.execute(GO, [address]);

    // An organization's database opens without a set-up (onto the dashboard when it is the first
    // choice, on the page in use after a switch); a member new to it is asked for their specialty.
    const opened = async (practice, { onDashboard = true } = {}) => {
      if (onDashboard) await headingShown(driver, t('nav.dashboard'));
      await until(async () => (await driver.execute(VISIBLE_TEXTS)).includes(practice), { what: `"${practice}" in the frame` });
      await headingShown(driver, t('specialtyPrompt.title'));
      await click(driver, t('setup.continue'), '[role="dialog"]');
      await until(async () => !(await driver.execute('return !!document.querySelector(\'[role="dialog"]\')')), { what: 'the specialty prompt to close' });
    };

    const organizationShown = async (name) => {
      await go('/organizations');
      await headingShown(driver, t('organization.title'));
      await until(async () => ((await driver.execute(SUMMARY)) ?? '').includes(name), { what: `"${name}" on the organizations page` });
    };

    before(async () => {
      forgetRememberedSignIn();
      cloud = await startCloud(tmp);
      env = cloudEnv(tmp, cloud, { LANG: lang === 'es' ? 'es_MX.UTF-8' : 'en_US.UTF-8' });
      driver = await launch(env);
      await signUpAndSetUp(driver, { lang, email: `orgs.${lang}@clinic.test`, practice: 'Consultorio propio' });
    });

    after(async () => {
      await driver?.stop();
      cloud?.proc.kill('SIGTERM');
      forgetRememberedSignIn();
      rmSync(tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    });

    it('lists the two organizations of the account and opens the one chosen', async () => {
      await control(cloud, '/__control/script', {
        path: '/organizations',
        method: 'GET',
        times: 1000,
        json: { success: true, data: { organizations: [organization('org-norte', 'Clínica Norte'), organization('org-sur', 'Clínica Sur')] } },
      });
      await driver.stop();
      driver = await launch(env);
      await headingShown(driver, t('organization.selectTitle'));
      await until(async () => {
        const shown = await driver.execute(VISIBLE_TEXTS);
        return shown.includes('Clínica Norte') && shown.includes('Clínica Sur');
      }, { what: 'both organizations in the picker' });
      await save('picker');
      await driver.execute(`
        const card = [...document.querySelectorAll('label.org-card')].find((x) => x.textContent.includes('Clínica Norte'));
        card.querySelector('input[type="radio"]').click();
        return true;`);
      await click(driver, t('organization.continue'));
      await opened('Clínica Norte');
      await organizationShown('Clínica Norte');
      const made = await driver.executeAsync(INVOKE, ['create_staff_member', { input: { first_name: 'Nora', last_name: 'Norte' } }]);
      assert.ok(made.ok, JSON.stringify(made));
      await go('/');
      await organizationShown('Clínica Norte');
      await until(async () => (await driver.execute(ROWS)).some((r) => r.includes('Nora Norte')), { what: 'the north clinic\'s staff' });
      await save('organizations-norte');
    });

    it('switches to the other organization from the sidebar', async () => {
      await driver.execute(`document.querySelector('.org-switcher-button').click(); return true`);
      await until(() => driver.execute(`
        const b = [...document.querySelectorAll('[role="menuitemradio"]')].find((x) => x.textContent.includes('Clínica Sur'));
        if (!b) return false;
        b.click();
        return true;`), { what: 'the other organization in the switcher' });
      await opened('Clínica Sur', { onDashboard: false });
      await organizationShown('Clínica Sur');
      await until(async () => (await driver.execute(VISIBLE_TEXTS)).includes(t('organization.noPeople')), { what: 'the south clinic without people' });
      assert.ok(!(await driver.execute(ROWS)).some((r) => r.includes('Nora Norte')), 'the other clinic\'s staff stays there');
      await save('organizations-sur');
    });
  });
}

journey('en');
journey('es');
