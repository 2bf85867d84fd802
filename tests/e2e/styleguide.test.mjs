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
    rmSync(tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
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

  it('shows the toasts above an open dialog, clear of its buttons', async () => {
    assert.ok(await driver.execute(CLICK_TEXT, ['New Patient']));
    await until(() => driver.execute('return !!document.querySelector("[role=dialog]")'), { what: 'the dialog' });
    // The page's own buttons raise the toasts; the dialog covers them, so they are pressed from the script.
    assert.ok(await driver.execute(CLICK_TEXT, ['Patient created']));
    assert.ok(await driver.execute(CLICK_TEXT, ['Failed to save patient']));
    // Each toast is what shows at its own middle, and each button of the dialog at its own.
    const layers = await until(
      () =>
        driver.execute(`
          const onTop = (el) => {
            const r = el.getBoundingClientRect();
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            return !!hit && el.contains(hit);
          };
          const toasts = [...document.querySelectorAll('.toast')];
          if (toasts.length !== 2) return null;
          const buttons = [...document.querySelectorAll('[role=dialog] button')].filter((b) => b.getBoundingClientRect().width > 0);
          return { hidden: toasts.filter((t) => !onTop(t)).map((t) => t.textContent), covered: buttons.filter((b) => !onTop(b)).map((b) => b.textContent) };
        `),
      { what: 'two toasts' },
    );
    assert.deepEqual(layers.hidden, [], 'a toast under the dialog');
    assert.deepEqual(layers.covered, [], 'a dialog button under a toast');
    await checkAccessibility(driver, 'style sheet with a dialog');
    await screenshot(driver, 'styleguide-dialog-toast.png');
  });
});
