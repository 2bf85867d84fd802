// The program entry's failure path, and the updater as the page uses it against a loopback update
// server: a signed manifest is offered, a forged one refused, and the member's bearer goes to the
// cloud API's origin only.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { Driver, kalvoroBinary, until } from './webdriver.mjs';

describe('program entry', () => {
  it('ends with status 101 and a crash record when the built-in context cannot be built', () => {
    const tmp = mkdtempSync(path.join(os.tmpdir(), 'kalvoro-entry-'));
    try {
      const r = spawnSync(kalvoroBinary(), ['kalvoro://open?code=abc'], {
        env: { ...process.env, TMPDIR: tmp, KALVORO_TEST_APP_VERSION: 'not-a-version' },
        encoding: 'utf8',
      });
      assert.equal(r.status, 101);
      assert.equal(r.stderr, 'kalvoro: the generated application context panicked during creation\n');
      const crash = readFileSync(path.join(tmp, 'kalvoro-last-crash.log'), 'utf8');
      assert.match(crash, /^\[\d+\] thread=gen-context at \S+app_config\.cpp:\d+:\d+ :: invalid application version: invalid semantic version: not-a-version\n$/);
      const trace = readFileSync(path.join(tmp, 'kalvoro-trace.log'), 'utf8').trimEnd().split('\n');
      assert.equal(trace.length, 2);
      assert.match(trace[0], / main_entry :: argc=2 argv=\[".*", "kalvoro:\/\/open\?code=<redacted:3>"\]$/);
      assert.match(trace[1], / panic :: thread=gen-context at /);
    } finally {
      rmSync(tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    }
  });
});

const ARCH = { x64: 'x86_64', arm64: 'aarch64', ia32: 'i686', arm: 'armv7' }[process.arch];
const PLATFORM = `linux-${ARCH}`;

function b64(buf) {
  return Buffer.from(buf).toString('base64');
}

// The two-line key and signature texts, base64-encoded again as the program stores them.
function keyText(keyId, publicKey) {
  const raw = Buffer.concat([Buffer.from('Ed'), keyId, publicKey]);
  return b64(`untrusted comment: kalvoro updates key: ${keyId.toString('hex').toUpperCase()}\n${b64(raw)}\n`);
}
function signText(keyId, privateKey, text) {
  const sig = crypto.sign(null, Buffer.from(text), privateKey);
  const raw = Buffer.concat([Buffer.from('Ed'), keyId, sig]);
  return b64(`untrusted comment: signature from kalvoro updates key\n${b64(raw)}\n`);
}

describe('updates', () => {
  const trusted = crypto.generateKeyPairSync('ed25519');
  const forger = crypto.generateKeyPairSync('ed25519');
  const keyId = crypto.randomBytes(8);
  const rawPublic = Buffer.from(trusted.publicKey.export({ format: 'jwk' }).x, 'base64url');
  const seen = [];
  let forged = false;
  let server;
  let driver;
  let port;

  function manifest() {
    const sha256 = crypto.createHash('sha256').update('new program').digest('hex');
    const text = `kalvoro-update-v1\n1.0.23\n${PLATFORM}\n${sha256}\n`;
    const signature = signText(keyId, forged ? forger.privateKey : trusted.privateKey, text);
    return JSON.stringify({
      version: '1.0.23',
      notes: 'Faster start',
      pub_date: '2026-12-01T00:00:00Z',
      platforms: { [PLATFORM]: { url: `http://localhost:${port}/kalvoro.bin`, sha256, signature } },
    });
  }

  before(async () => {
    server = http.createServer((req, res) => {
      seen.push({ host: req.headers.host, url: req.url, authorization: req.headers.authorization ?? null });
      if (req.url.startsWith('/downloads/updates/')) {
        // The API host hands the manifest over to another origin, as a file host would serve it.
        res.writeHead(302, { location: `http://localhost:${port}/manifest.json` });
        return res.end();
      }
      if (req.url === '/manifest.json') {
        res.writeHead(200, { 'content-type': 'application/json' });
        return res.end(manifest());
      }
      res.writeHead(404);
      res.end();
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    port = server.address().port;
    const api = `http://127.0.0.1:${port}`;
    driver = await Driver.start({
      env: {
        KALVORO_TEST_CLOUD_BASE_URL: api,
        KALVORO_TEST_UPDATE_ENDPOINT: `${api}/downloads/updates/{{target}}-{{arch}}/{{current_version}}?app=kalvoro`,
        KALVORO_TEST_UPDATE_PUBKEY: keyText(keyId, rawPublic),
      },
    });
    await driver.newSession(kalvoroBinary());
    await until(() => driver.execute('return document.readyState === "complete" && !!window.__KALVORO__ && !!window.__kalvoroInvoke'), {
      what: 'the embedded page',
    });
  });

  after(async () => {
    await driver?.stop();
    server?.close();
  });

  const CHECK = `
    const done = arguments[0];
    window
      .__kalvoroInvoke('plugin:updater|check', { headers: { Authorization: 'Bearer member-token' } })
      .then((v) => done({ ok: v }), (e) => done({ err: e.raw ?? e }));
  `;

  it('offers a newer signed version and sends the bearer to the API origin only', async () => {
    const r = await driver.executeAsync(CHECK);
    assert.deepEqual(r, {
      ok: { available: true, currentVersion: '1.0.22', version: '1.0.23', date: '2026-12-01T00:00:00Z', body: 'Faster start' },
    });
    assert.equal(seen.length, 2);
    assert.equal(seen[0].url, `/downloads/updates/${PLATFORM}/1.0.22?app=kalvoro`);
    assert.equal(seen[0].authorization, 'Bearer member-token');
    assert.equal(seen[1].url, '/manifest.json');
    assert.equal(seen[1].authorization, null);
  });

  it('refuses a manifest signed with another key', async () => {
    forged = true;
    const r = await driver.executeAsync(CHECK);
    assert.deepEqual(r, { err: 'the update signature does not verify' });
    // Nothing was downloaded.
    assert.ok(seen.every((s) => s.url !== '/kalvoro.bin'));
  });
});
