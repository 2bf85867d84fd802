// One running instance per session: a second launch with a deep link hands its arguments to the
// window that is already open and ends with status 0; the page there receives the link.
// The test brings its own session bus so that no other window on the machine takes part.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { Driver, kalvoroBinary, until } from './webdriver.mjs';

// A private session bus; resolves with its address.
function startBus() {
  const proc = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  return new Promise((resolve, reject) => {
    let out = '';
    proc.on('error', reject);
    proc.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve({ proc, address: out.slice(0, nl).trim() });
    });
  });
}

// The program's folders made under `tmp`, and its environment on the bus at `busAddress`.
function programEnvironment(tmp, busAddress) {
  for (const d of ['home', 'data', 'config', 'state', 'tmp']) mkdirSync(path.join(tmp, d));
  return {
    DBUS_SESSION_BUS_ADDRESS: busAddress,
    HOME: path.join(tmp, 'home'),
    XDG_DATA_HOME: path.join(tmp, 'data'),
    XDG_CONFIG_HOME: path.join(tmp, 'config'),
    XDG_STATE_HOME: path.join(tmp, 'state'),
    TMPDIR: path.join(tmp, 'tmp'),
    KALVORO_KEYRING_MEMORY: '1',
    NO_AT_BRIDGE: '1',
  };
}

describe('single instance', () => {
  let driver;
  let bus;
  let env;
  const tmp = mkdtempSync(path.join(os.tmpdir(), 'kalvoro-single-'));
  const link = 'kalvoro://auth?code=one-time-code&state=st4te';

  before(async () => {
    bus = await startBus();
    env = programEnvironment(tmp, bus.address);
    driver = await Driver.start({ env });
    await driver.newSession(kalvoroBinary(), ['--automation']);
    await until(() => driver.execute('return document.readyState === "complete" && !!window.__KALVORO__ && !!window.__kalvoroInvoke'), {
      what: 'the embedded page',
    });
    await driver.execute(`
      window.__links = [];
      window.__KALVORO__.listen('deep-link://new-url', (e) => window.__links.push(e.payload));
      return null;
    `);
  });

  after(async () => {
    await driver?.stop();
    bus?.proc.kill('SIGTERM');
    rmSync(tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  });

  it('hands a second launch to the running window, which gets the link', async () => {
    // The interface listens for links once its sign-in holder has started.
    const tracePath = path.join(tmp, 'tmp', 'kalvoro-trace.log');
    await until(() => readFileSync(tracePath, 'utf8').includes(' fe:singleInstance_registered :: '), {
      what: 'the interface listening for links',
    });
    const second = spawnSync(kalvoroBinary(), [link, '--not-a-link', 'KALVORO://ignored'], {
      env: { ...process.env, ...env },
      encoding: 'utf8',
      timeout: 60_000,
    });
    assert.equal(second.status, 0, second.stderr);
    const links = await until(
      async () => {
        const got = await driver.execute('return window.__links');
        return got.length > 0 ? got : null;
      },
      { what: 'the forwarded deep link' },
    );
    assert.deepEqual(links, [link]);

    // Two processes wrote to the trace: the second its own start, the first the hand-over, redacted.
    const trace = readFileSync(path.join(tmp, 'tmp', 'kalvoro-trace.log'), 'utf8').trimEnd().split('\n');
    const entries = trace.filter((l) => l.includes(' main_entry :: '));
    assert.equal(entries.length, 2, trace.join('\n'));
    const pid = (l) => l.match(/ pid=(\d+) /)[1];
    const handover = trace.find((l) => l.includes(' single_instance_cb :: '));
    assert.ok(handover, trace.join('\n'));
    assert.match(handover, / single_instance_cb :: args=\[".*kalvoro", "kalvoro:\/\/auth\?code=<redacted:13>&state=<redacted:5>", "--not-a-link", "KALVORO:\/\/ignored"\]$/);
    assert.equal(pid(handover), pid(entries[0]));
    assert.notEqual(pid(entries[1]), pid(entries[0]));
    const emitted = trace.filter((l) => l.includes(' emit_to_frontend :: '));
    assert.deepEqual(emitted.map((l) => l.split(' :: ')[1]), ['kalvoro://auth?code=<redacted:13>&state=<redacted:5>']);
    assert.ok(!trace.join('\n').includes('one-time-code'));
    // The interface handled the link once (its error would otherwise show twice).
    await new Promise((r) => setTimeout(r, 1000));
    const handled = readFileSync(tracePath, 'utf8').split('\n').filter((l) => l.includes(' fe:handleDeepLinkAuth_enter :: '));
    assert.equal(handled.length, 1, handled.join('\n'));
  });
});

// The window that held the name is closing as the next launch starts: asked for its actions, it ends
// without answering. The launch asks again, finds the name free, and opens its own window.
describe('a launch while the last window is ending', () => {
  it('opens its own window when the instance holding the name ends without answering', async () => {
    const bus = await startBus();
    const tmp = mkdtempSync(path.join(os.tmpdir(), 'kalvoro-ending-'));
    const env = programEnvironment(tmp, bus.address);
    const ending = spawn(path.join(path.dirname(kalvoroBinary()), 'kalvoro-test-vanishing-instance'), ['com.talmerin.kalvoro'], {
      env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    let said = '';
    ending.stdout.on('data', (d) => (said += d));
    const ended = new Promise((resolve) => ending.on('exit', resolve));
    let driver;
    try {
      await until(() => said.includes('ready\n'), { what: 'the ending instance holding the name' });
      driver = await Driver.start({ env });
      await driver.newSession(kalvoroBinary(), ['--automation']);
      await until(() => driver.execute('return document.readyState === "complete" && !!window.__KALVORO__ && !!window.__kalvoroInvoke'), {
        what: 'the embedded page of the new window',
      });
      await ended;
      assert.match(said, /asked .* ending without an answer/);
    } finally {
      await driver?.stop();
      ending.kill('SIGTERM');
      bus.proc.kill('SIGTERM');
      rmSync(tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    }
  });
});
