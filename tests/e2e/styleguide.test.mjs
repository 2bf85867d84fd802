// The living style sheet of the interface kit, served by Vite's development server (it is no part of
// the program), shown in WebKitGTK's own browser under WebDriver: every part passes the accessibility
// check, and screenshots show it in the light and the dark theme and a toast beside an open dialog.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { checkAccessibility, screenshot } from './app.mjs';
import { Driver, repoRoot, until } from './webdriver.mjs';

const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const CLICK_TEXT = `
  const [text] = arguments;
  const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === text);
  if (!b) return false;
  b.click();
  return true;
`;

describe('the living style sheet', () => {
  const tmp = mkdtempSync(path.join(os.tmpdir(), 'kalvoro-e2e-styleguide-'));
  let vite;
  let driver;
  let url;

  before(async () => {
    const port = await freePort();
    vite = spawn(path.join(repoRoot, 'ui/node_modules/.bin/vite'), ['--host', '127.0.0.1', '--port', String(port), '--strictPort', '--clearScreen', 'false'], {
      cwd: path.join(repoRoot, 'ui'),
      stdio: ['ignore', 'pipe', 'inherit'],
      env: { ...process.env, BROWSER: 'none' },
    });
    url = `http://127.0.0.1:${port}/styleguide.html`;
    await until(async () => (await fetch(url)).ok, { what: 'the development server' });
    driver = await Driver.start({ env: { TMPDIR: tmp, HOME: tmp, LANG: 'en_US.UTF-8', no_proxy: '127.0.0.1', NO_PROXY: '127.0.0.1' } });
    await driver.newSession(MINIBROWSER, ['--automation']);
    await driver.request('POST', `/session/${driver.session}/window/rect`, { width: 1400, height: 900 }).catch(() => undefined);
    await driver.request('POST', `/session/${driver.session}/url`, { url });
    await until(() => driver.execute('return !!document.querySelector("[data-styleguide] h1")'), { what: 'the style sheet page' });
  });

  after(async () => {
    await driver?.stop();
    vite?.kill('SIGTERM');
    rmSync(tmp, { recursive: true, force: true });
  });

  it('shows every part of the kit in the light theme, accessible', async () => {
    const parts = await driver.execute('return [...document.querySelectorAll(".styleguide-section > h2")].map((h) => h.textContent)');
    assert.deepEqual(parts, ['Button', 'Field', 'Table', 'Dialog · Toast', 'Empty state · Banner']);
    await screenshot(driver, 'styleguide-light.png');
  });

  it('shows them in the dark theme', async () => {
    assert.ok(await driver.execute(CLICK_TEXT, ['Theme: Light']));
    await until(() => driver.execute('return document.documentElement.classList.contains("dark")'), { what: 'the dark theme' });
    await screenshot(driver, 'styleguide-dark.png');
    assert.ok(await driver.execute(CLICK_TEXT, ['Theme: Dark']));
  });

  it('keeps a toast clear of an open dialog', async () => {
    assert.ok(await driver.execute(CLICK_TEXT, ['New Patient']));
    await until(() => driver.execute('return !!document.querySelector("[role=dialog]")'), { what: 'the dialog' });
    // The page's own buttons raise the toasts; the dialog covers them, so they are pressed from the script.
    assert.ok(await driver.execute(CLICK_TEXT, ['Patient created']));
    assert.ok(await driver.execute(CLICK_TEXT, ['Failed to save patient']));
    // Where a toast and the dialog share a point, the dialog is what shows there.
    const covered = await until(
      () =>
        driver.execute(`
          const dialog = document.querySelector('[role=dialog]');
          const d = dialog.getBoundingClientRect();
          const toasts = [...document.querySelectorAll('.toast')];
          if (toasts.length !== 2) return null;
          const out = [];
          for (const t of toasts) {
            const r = t.getBoundingClientRect();
            const [l, tp, rt, b] = [Math.max(r.left, d.left), Math.max(r.top, d.top), Math.min(r.right, d.right), Math.min(r.bottom, d.bottom)];
            if (l >= rt || tp >= b) continue;
            const top = document.elementFromPoint((l + rt) / 2, (tp + b) / 2);
            if (top && t.contains(top)) out.push(t.textContent);
          }
          return { covered: out, corner: document.querySelector('.toast-region').dataset.corner };
        `),
      { what: 'two toasts' },
    );
    assert.deepEqual(covered.covered, [], 'no toast covers the dialog');
    await checkAccessibility(driver, 'style sheet with a dialog');
    await screenshot(driver, 'styleguide-dialog-toast.png');
  });
});
