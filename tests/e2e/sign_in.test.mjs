// Signing up against the stand-in cloud in the real window: a new member registers and reaches the
// practice set-up with the tokens in the page's memory only. The same in Spanish shows no English
// text.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { Driver, kalvoroBinary, repoRoot, until } from './webdriver.mjs';

function standinBinary() {
  return path.join(path.dirname(kalvoroBinary()), 'kalvoro-cloud-standin');
}

function certificates(dir) {
  const openssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '2',
    '-subj', '/CN=Kalvoro e2e CA', '-keyout', 'ca.key', '-out', 'ca.pem',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-subj', '/CN=127.0.0.1',
    '-keyout', 'server.key', '-out', 'server.csr');
  writeFileSync(path.join(dir, 'server.ext'),
    'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n');
  openssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '2',
    '-extfile', 'server.ext', '-out', 'server.pem');
  return { ca: path.join(dir, 'ca.pem'), cert: path.join(dir, 'server.pem'), key: path.join(dir, 'server.key') };
}

async function startCloud(dir) {
  const certs = certificates(dir);
  const proc = spawn(standinBinary(), ['--cert', certs.cert, '--key', certs.key, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /listening on (https:\/\/[^\s]+)/.exec(out);
      if (m) resolve(m[1]);
    });
    proc.on('exit', (code) => reject(new Error(`the stand-in cloud ended (${code}): ${out}`)));
  });
  return { proc, url, ca: certs.ca };
}

const catalogue = (lang) => JSON.parse(readFileSync(path.join(repoRoot, 'ui/src/i18n/catalogue', `${lang}.json`), 'utf8'));

const PAINTED = `
  const done = arguments[0];
  requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => done(true), 150)));
`;

// Types into a field found by its label text, the way a member's keystrokes reach the page.
const FILL = `
  const [label, value] = arguments;
  const el = [...document.querySelectorAll('label')].find((l) => l.textContent.trim().startsWith(label))?.querySelector('input');
  if (!el) return false;
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, value);
  el.dispatchEvent(new Event('input', { bubbles: true }));
  return true;
`;

const CLICK = `
  const [text] = arguments;
  const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === text && !x.disabled);
  if (!b) return false;
  b.click();
  return true;
`;

const HEADINGS = `return [...document.querySelectorAll('h1,h2')].map((h) => h.textContent.trim())`;

const VISIBLE_TEXTS = `
  const out = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = n.textContent.trim();
    const el = n.parentElement;
    if (!text || !el || el.closest('script,style')) continue;
    const style = getComputedStyle(el);
    if (style.display === 'none' || style.visibility === 'hidden') continue;
    out.push(text);
  }
  for (const el of document.querySelectorAll('[placeholder],[aria-label],[title]')) {
    for (const a of ['placeholder', 'aria-label', 'title']) if (el.getAttribute(a)) out.push(el.getAttribute(a).trim());
  }
  return out;
`;

// Visible texts that are English catalogue texts differing from their Spanish ones. The language
// switch names the other language on purpose.
async function englishLeft(driver) {
  const en = catalogue('en');
  const es = catalogue('es');
  const english = new Set(Object.keys(en).filter((k) => en[k] !== es[k]).map((k) => en[k].trim()));
  english.delete('English');
  return (await driver.execute(VISIBLE_TEXTS)).filter((x) => english.has(x));
}

function journey(lang) {
  const t = (key) => catalogue(lang)[key];
  const email = `new.member.${lang}@clinic.test`;

  describe(`a new member signs up (${lang})`, () => {
    let cloud;
    let driver;
    const tmp = mkdtempSync(path.join(os.tmpdir(), `kalvoro-e2e-signin-${lang}-`));
    const env = () => ({
      TMPDIR: tmp,
      XDG_DATA_HOME: path.join(tmp, 'data'),
      KALVORO_TEST_CLOUD_BASE_URL: cloud.url,
      KALVORO_TEST_CLOUD_CA_FILE: cloud.ca,
      no_proxy: '127.0.0.1,localhost',
      NO_PROXY: '127.0.0.1,localhost',
    });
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
      rmSync(tmp, { recursive: true, force: true });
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
      await driver.executeAsync(PAINTED);
      await driver.screenshot(`sign-up-${lang}.png`);
      if (lang === 'es') assert.deepEqual(await englishLeft(driver), []);
      assert.ok(await driver.execute(CLICK, [t('signup.submit')]));
    });

    it('reaches the practice set-up signed in, with the tokens in the page\'s memory only', async () => {
      await headingShown(t('setup.welcome'));
      await driver.executeAsync(PAINTED);
      await driver.screenshot(`first-run-setup-${lang}.png`);
      const stored = await driver.execute('return JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage })');
      assert.doesNotMatch(stored, /kalvoro_token|kalvoro_refresh_token|"at_|"rt_/);
      if (lang === 'es') assert.deepEqual(await englishLeft(driver), []);
    });
  });
}

journey('en');
journey('es');
