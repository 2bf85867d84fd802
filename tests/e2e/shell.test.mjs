// The real window driven through WebKitWebDriver: the embedded page loads from the app scheme under
// its security policy, commands go through the bridge and answer, events reach the page, and the
// window is captured on a screenshot.
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, linkSync, mkdtempSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { Driver, kalvoroBinary, until } from './webdriver.mjs';

// invoke() inside the page, reporting either {ok: value} or {err: text}.
const INVOKE = `
  const [cmd, args, done] = arguments;
  window.__kalvoroInvoke(cmd, args).then((v) => done({ ok: v }), (e) => done({ err: e.raw ?? e }));
`;

// The interface's own wire form: the call as JSON text, the answer as the result's JSON text.
const POST_RAW = `
  const [envelope, done] = arguments;
  window.webkit.messageHandlers.kalvoro
    .postMessage(JSON.stringify(envelope))
    .then((v) => done({ ok: v }), (e) => done({ err: e && e.message !== undefined ? e.message : String(e) }));
`;

describe('application window', () => {
  let driver;
  // The program's trace log lands in this folder; the launch carries a deep link with a secret.
  const tmp = mkdtempSync(path.join(os.tmpdir(), 'kalvoro-e2e-'));
  const link = 'kalvoro://auth?code=s3cret-code&provider=google#frag';

  before(async () => {
    driver = await Driver.start({ env: { TMPDIR: tmp } });
    await driver.newSession(kalvoroBinary(), ['--automation', link]);
    await until(
      () => driver.execute('return document.readyState === "complete" && !!window.__KALVORO__ && !!window.__kalvoroInvoke'),
      { what: 'the embedded page' },
    );
  });

  after(async () => {
    await driver?.stop();
    rmSync(tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  });

  it('records the launch in the trace log with secrets redacted', () => {
    const trace = readFileSync(path.join(tmp, 'kalvoro-trace.log'), 'utf8');
    const entry = trace.split('\n').find((l) => l.includes(' main_entry :: '));
    assert.ok(entry, trace);
    assert.match(entry, /^\[\d+\] pid=\d+ main_entry :: argc=3 argv=\[".*kalvoro", "--automation", "kalvoro:\/\/auth\?code=<redacted:11>&provider=google#<redacted:4>"\]$/);
    assert.ok(!trace.includes('s3cret'));
  });

  it('writes the page\'s own trace lines', async () => {
    await driver.executeAsync(INVOKE, ['trace_frontend', { event: 'e2e', detail: 'written by the page' }]);
    const trace = readFileSync(path.join(tmp, 'kalvoro-trace.log'), 'utf8');
    assert.match(trace, /\] pid=\d+ fe:e2e :: written by the page\n/);
  });

  it('hands the launch deep link to the page unredacted', async () => {
    assert.deepEqual(await driver.executeAsync(INVOKE, ['plugin:deep-link|get_current', {}]), { ok: [link] });
  });

  it('shows the embedded interface from the app scheme', async () => {
    assert.match(await driver.url(), /^kalvoro-app:\/\/localhost\//);
    assert.equal(await driver.execute('return document.title'), 'Kalvoro');
    assert.ok(await driver.execute('return !!document.getElementById("root")'));
  });

  it('answers commands through the bridge', async () => {
    const cases = [
      { cmd: 'get_my_permissions', args: {}, want: { ok: [] } },
      { cmd: 'trace_frontend', args: { event: 'e2e', detail: 'from the page' }, want: { ok: null } },
      { cmd: 'plugin:app|version', args: {}, want: { ok: '1.0.22' } },
      { cmd: 'plugin:app|name', args: {}, want: { ok: 'Kalvoro' } },
      { cmd: 'no_such_command', args: {}, want: { err: 'Command no_such_command not found' } },
      { cmd: 'plugin:window|set_title', args: { value: 'x' }, want: { err: 'Command plugin:window|set_title not allowed by ACL' } },
      { cmd: 'plugin:fs|read_text_file', args: { path: '/etc/passwd' }, want: { err: 'forbidden path: /etc/passwd' } },
      {
        cmd: 'plugin:http|fetch',
        args: { clientConfig: { url: 'https://example.com/' } },
        want: { err: 'url not allowed on the configured scope: https://example.com/' },
      },
      {
        cmd: 'trace_frontend',
        args: { event: 'e2e' },
        want: { err: 'invalid args `detail` for command `trace_frontend`: command trace_frontend missing required key detail' },
      },
    ];
    for (const c of cases) {
      assert.deepEqual(await driver.executeAsync(INVOKE, [c.cmd, c.args]), c.want, c.cmd);
    }
  });

  // A refusal crosses the window's bridge as {"error": text, "kind": name}, of kind "failed" unless given.
  const onTheWire = (want) => (want.err === undefined ? want : { err: JSON.stringify({ error: want.err, kind: want.kind ?? 'failed' }) });

  it('speaks the interface bridge\'s wire form, raw bodies included', async () => {
    const cases = [
      { envelope: { cmd: 'plugin:app|version', args: {} }, want: { ok: '"1.0.22"' } },
      { envelope: { cmd: 'get_my_permissions', args: {} }, want: { ok: '[]' } },
      { envelope: { cmd: 'trace_frontend', args: { event: 'e', detail: 'd' }, bodyBase64: 'aGk=', headers: { 'content-type': 'text/plain' } },
        want: { err: 'Command trace_frontend takes no raw body' } },
      { envelope: { cmd: 'trace_frontend', args: {}, bodyBase64: 'not base64!' }, want: { err: 'invalid call: bodyBase64 is not valid base64' } },
      { envelope: { args: {} }, want: { err: 'invalid call: expected {cmd, args}' } },
    ];
    for (const c of cases) {
      assert.deepEqual(await driver.executeAsync(POST_RAW, [c.envelope]), onTheWire(c.want), JSON.stringify(c.envelope));
    }
  });

  it('refuses to open addresses outside the allow-list', async () => {
    for (const target of ['javascript:alert(1)//kalvoro-attachments', 'file:///etc/passwd', '/usr/bin/env']) {
      const r = await driver.executeAsync(INVOKE, ['plugin:shell|open', { path: target }]);
      assert.ok(r.err, `${target} must be refused`);
    }
  });

  it('refuses hostile calls clearly and keeps answering', async () => {
    // Text the page could post: arguments nested far past any reader's limit, repeated keys in the
    // arguments and in the call, arguments that are no object.
    const deep = '['.repeat(100_000) + ']'.repeat(100_000);
    const cases = [
      { text: `{"cmd":"trace_frontend","args":{"event":${deep},"detail":"d"}}`,
        want: { err: 'invalid args `event` for command `trace_frontend`: recursion limit exceeded at line 1 column 136' } },
      { text: '{"cmd":"trace_frontend","args":{"event":"a","event":"b","detail":"d"}}',
        want: { err: 'invalid args `event` for command `trace_frontend`: duplicate field `event`' } },
      { text: '{"cmd":"plugin:app|version","args":{"a":1,"a":2}}',
        want: { err: 'invalid args for command plugin:app|version: duplicate field `a`' } },
      { text: `{"cmd":"plugin:app|version","args":{"a":${deep}}}`,
        want: { err: 'invalid args for command plugin:app|version: recursion limit exceeded at line 1 column 132' } },
      { text: '{"cmd":"get_my_permissions","cmd":"trace_frontend","args":{}}', want: { err: 'invalid call: expected {cmd, args}' } },
      { text: '{"cmd":"get_my_permissions","args":[1]}', want: { err: 'args must be an object' } },
      { text: '{"cmd":"get_my_permissions","args":{}}', want: { ok: '[]' } },
    ];
    for (const c of cases) {
      const got = await driver.executeAsync(`
        const [text, done] = arguments;
        window.webkit.messageHandlers.kalvoro.postMessage(text)
          .then((v) => done({ ok: v }), (e) => done({ err: e && e.message !== undefined ? e.message : String(e) }));
      `, [c.text]);
      assert.deepEqual(got, onTheWire(c.want), c.text.slice(0, 80));
    }
  });

  it('delivers events pushed by the system to page listeners, once each', async () => {
    // The window's script interface gets the event; the interface's bridge module listens there, so
    // its own entry (window.__kalvoroEmit) is not called as well.
    const received = await driver.executeAsync(`
      const done = arguments[0];
      const viaEmit = [];
      const previous = window.__kalvoroEmit;
      window.__kalvoroEmit = (name, payload) => {
        viaEmit.push({ name, payload });
        if (typeof previous === 'function') previous(name, payload);
      };
      const stop = window.__KALVORO__.listen('e2e://ping', (e) => {
        stop();
        window.__kalvoroEmit = previous;
        done({ e, viaEmit });
      });
      window.__kalvoroInvoke('plugin:event|emit', { event: 'e2e://ping', payload: { n: 1, text: 'olá' } });
    `);
    assert.deepEqual(received, {
      e: { event: 'e2e://ping', payload: { n: 1, text: 'olá' } },
      viaEmit: [],
    });
  });

  it('serves the page under its content security policy', async () => {
    // Script hashes in script-src switch off 'unsafe-inline' for scripts: an injected inline script never runs.
    const blocked = await driver.executeAsync(`
      const done = arguments[0];
      document.addEventListener('securitypolicyviolation', (e) => done(e.violatedDirective), { once: true });
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true';
      document.head.appendChild(s);
    `);
    assert.match(blocked, /^script-src/);
    assert.equal(await driver.execute('return window.__inlineRan === true'), false);
  });

  it('stays on the app scheme when the page tries to navigate away', async () => {
    await driver.execute('window.location.href = "https://example.com/"; return null');
    await driver.execute('return 1');
    assert.match(await driver.url(), /^kalvoro-app:\/\/localhost\//);
  });

  it('saves a screenshot of the window', async () => {
    // The placeholder page marks itself ready once its bridge call answered; the real interface
    // has rendered once the root element has content.
    await until(
      () =>
        driver.execute(`
          const placeholder = document.getElementById('status');
          return placeholder ? document.body.dataset.ready === 'true' : !!document.querySelector('#root *');
        `),
      { what: 'the page to render' },
    );
    const file = await driver.screenshot('shell-window.png');
    assert.ok(statSync(file).size > 1000);
  });
});

// The page ends the program with plugin:process|exit: the window goes first, then the program stops
// its start-up, background work and command workers, and the process ends with the page's code,
// never with a signal. A shell in between records how each run ended; three runs, since the fault
// this guards against showed in two of three.
describe('the page ending the program', () => {
  const tmp = mkdtempSync(path.join(os.tmpdir(), 'kalvoro-e2e-exit-'));
  const wrapper = path.join(tmp, 'kalvoro-recorded');
  // It outlives the driver's ending of it, which waits for the program's own end.
  writeFileSync(wrapper, '#!/bin/sh\ntrap : TERM HUP INT\n"$KALVORO_REAL" "$@"\necho $? > "$KALVORO_EXIT_FILE"\n', { mode: 0o755 });

  after(() => rmSync(tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }));

  for (const run of [1, 2, 3]) {
    it(`ends with the code the page gave, cleanly (run ${run})`, async () => {
      const exitFile = path.join(tmp, `exit-${run}`);
      const env = { TMPDIR: tmp, XDG_DATA_HOME: path.join(tmp, 'data'), KALVORO_REAL: kalvoroBinary(), KALVORO_EXIT_FILE: exitFile };
      const driver = await Driver.start({ env });
      try {
        await driver.newSession(wrapper, ['--automation']);
        await until(() => driver.execute('return document.readyState === "complete" && !!window.__KALVORO__ && !!window.__kalvoroInvoke'), { what: 'the embedded page' });
        // Some work in flight as it ends: a command on the workers, and the start-up still settling.
        await driver.execute(`window.__kalvoroInvoke('get_startup_error', {}); window.__kalvoroInvoke('plugin:process|exit', { code: 7 }); return true`).catch(() => null);
        const status = await until(() => existsSync(exitFile) && readFileSync(exitFile, 'utf8').trim(), { what: 'the program to end', attempts: 600 });
        assert.equal(status, '7', `ended with ${status} (128 + the signal when a signal ended it)`);
        assert.equal(existsSync(path.join(tmp, 'kalvoro-last-crash.log')), false, 'no crash note');
      } finally {
        await driver.stop();
      }
    });
  }
});

// An update replaces the program's file and then restarts it: the restart starts the file now at the
// program's path, not the replaced one the running process still maps. The program here is started
// from a link of its own, which the "update" replaces with a shell that notes its start and goes on
// into the real program.
describe('the page restarting the program after an update', () => {
  const tmp = mkdtempSync(path.join(os.tmpdir(), 'kalvoro-e2e-restart-'));
  const program = path.join(tmp, 'kalvoro');
  const mark = path.join(tmp, 'started-again');

  after(() => rmSync(tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }));

  it('starts the updated file with the same arguments', async () => {
    try {
      linkSync(kalvoroBinary(), program);
    } catch {
      copyFileSync(kalvoroBinary(), program);
    }
    const env = { TMPDIR: tmp, XDG_DATA_HOME: path.join(tmp, 'data'), KALVORO_REAL: kalvoroBinary(), KALVORO_MARK: mark };
    const driver = await Driver.start({ env });
    try {
      await driver.newSession(program, ['--automation']);
      await until(() => driver.execute('return document.readyState === "complete" && !!window.__KALVORO__ && !!window.__kalvoroInvoke'), { what: 'the embedded page' });
      // As an installer does: the new file written beside, then renamed over the old one.
      writeFileSync(`${program}.new`, '#!/bin/sh\necho "$@" > "$KALVORO_MARK"\nexec "$KALVORO_REAL" "$@"\n', { mode: 0o755 });
      renameSync(`${program}.new`, program);
      await driver.execute(`window.__kalvoroInvoke('plugin:process|restart', {}); return true`).catch(() => null);
      const args = await until(() => existsSync(mark) && readFileSync(mark, 'utf8').trim(), { what: 'the updated program to start', attempts: 600 });
      assert.equal(args, '--automation');
    } finally {
      await driver.stop();
    }
  });
});
