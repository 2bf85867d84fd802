// A small W3C WebDriver client over plain HTTP for WebKitWebDriver, which starts the real kalvoro
// binary itself with "--automation".
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const artifactsDir = path.join(repoRoot, 'build', 'e2e-artifacts');

export function kalvoroBinary() {
  if (process.env.KALVORO_BIN) return process.env.KALVORO_BIN;
  for (const preset of ['testing', 'release', 'debug']) {
    const candidate = path.join(repoRoot, 'build', preset, 'kalvoro');
    if (existsSync(candidate)) return candidate;
  }
  throw new Error('no kalvoro binary found: build the testing preset first');
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Polls until fn returns a truthy value; gives up after `attempts` tries.
export async function until(fn, { attempts = 300, pause = 100, what = 'condition' } = {}) {
  let last;
  for (let i = 0; i < attempts; i++) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(pause);
  }
  throw new Error(`gave up waiting for ${what}: ${last instanceof Error ? last.message : JSON.stringify(last)}`);
}

// Processes whose parent is `pid` (the browser that WebKitWebDriver started).
function childrenOf(pid) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push(Number(name));
    } catch {
      // the process ended meanwhile
    }
  }
  return out;
}

const alive = (pid) => existsSync(`/proc/${pid}`) && !/^\S+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));

export class Driver {
  // `cwd`: the folder the program starts in (its save dialogs open there), else this one's.
  static async start({ env = {}, cwd } = {}) {
    const port = await freePort();
    const proc = spawn('/usr/bin/WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
      env: { ...process.env, ...env },
      cwd,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let log = '';
    proc.stdout.on('data', (d) => (log += d));
    proc.stderr.on('data', (d) => (log += d));
    const driver = new Driver(`http://127.0.0.1:${port}`, proc, () => log);
    await until(async () => (await driver.request('GET', '/status')).value?.ready, { what: 'WebKitWebDriver' });
    return driver;
  }

  constructor(base, proc, log) {
    this.base = base;
    this.proc = proc;
    this.log = log;
    this.session = null;
  }

  async request(method, url, body, { timeout } = {}) {
    const res = await fetch(this.base + url, {
      method,
      headers: body ? { 'content-type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
      signal: timeout ? AbortSignal.timeout(timeout) : undefined,
    });
    const json = await res.json();
    if (!res.ok) {
      const v = json.value || {};
      throw new Error(`${method} ${url}: ${v.error}: ${v.message}`);
    }
    return json;
  }

  // A window that never comes up ends the driver with it, so a failed start fails its journey
  // with the driver's log (the program's own output) instead of holding the run open.
  async newSession(binary, args = ['--automation']) {
    let r;
    try {
      r = await this.request('POST', '/session', {
        capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
      }, { timeout: 120_000 });
    } catch (e) {
      await this.stop();
      throw new Error(`the window did not start: ${e.message}\n--- the driver's log:\n${this.log().slice(-6000)}`);
    }
    this.session = r.value.sessionId;
    return r.value;
  }

  async execute(script, args = []) {
    return (await this.request('POST', `/session/${this.session}/execute/sync`, { script, args })).value;
  }

  // The script's last argument is the callback that ends it.
  async executeAsync(script, args = []) {
    return (await this.request('POST', `/session/${this.session}/execute/async`, { script, args })).value;
  }

  // Types `text` into the element a script returns, with the key events a keyboard sends.
  async typeInto(script, args, text) {
    const el = await this.execute(script, args);
    const id = el && el['element-6066-11e4-a52e-4f735466cecf'];
    if (!id) return false;
    await this.request('POST', `/session/${this.session}/element/${id}/clear`, {});
    // A page that draws the field again from its own state just then puts the old text back; the
    // field is then emptied the way a person does it, all selected and deleted with the keyboard.
    const value = async () => (await this.request('GET', `/session/${this.session}/element/${id}/property/value`)).value;
    if ((await value()) !== '')
      await this.request('POST', `/session/${this.session}/element/${id}/value`, { text: '\uE009a\uE000\uE003' });
    await this.request('POST', `/session/${this.session}/element/${id}/value`, { text });
    return true;
  }

  async url() {
    return (await this.request('GET', `/session/${this.session}/url`)).value;
  }

  async screenshot(name) {
    const png = (await this.request('GET', `/session/${this.session}/screenshot`)).value;
    mkdirSync(artifactsDir, { recursive: true });
    const file = path.join(artifactsDir, name);
    writeFileSync(file, Buffer.from(png, 'base64'));
    return file;
  }

  // Ends the session and waits for the program to exit: a program still running would take the
  // next launch in the same desktop session as its second instance.
  async stop() {
    const browsers = childrenOf(this.proc.pid);
    try {
      if (this.session) await this.request('DELETE', `/session/${this.session}`);
    } catch {
      // the browser may already be gone
    }
    const gone = () => browsers.every((pid) => {
      try {
        return !alive(pid);
      } catch {
        return true;
      }
    });
    // A program that closes takes its time on a loaded machine (its web view writes the page's
    // stored values on the way out); one killed early loses them, so it is given 30 s.
    for (let i = 0; i < 300 && !gone(); i++) await sleep(100);
    if (!gone()) console.error(`# the program did not close within 30 s of the session's end and is killed`);
    for (const pid of browsers) {
      try {
        if (alive(pid)) process.kill(pid, 'SIGKILL');
      } catch {
        // already ended
      }
    }
    this.proc.kill('SIGTERM');
  }
}
