// The headless host as members' devices and scripts run it, against the stand-in cloud:
// - right after `register` it holds the member's access token as the window does, so the key-service
//   and member-mirror commands go to the cloud instead of answering AUTH_REQUIRED;
// - sixteen hosts, separate processes on one data folder, write for a minute at once (new patients
//   and changes to them): not one write fails, and every write a host acknowledged is in the file
//   afterwards, once, with its change-log row.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { cloudEnv, cloudRequest, headlessHost, queryDatabase, startCloud } from './app.mjs';

async function register(host, email) {
  const r = await host.call('register', { input: { email, password: 'Consulta2026', firstName: 'Ana', lastName: 'Ruiz' } });
  assert.ok('result' in r, `register ${email}: ${r.error}`);
  return r.result;
}

describe('the headless host', () => {
  const tmp = mkdtempSync(path.join(os.tmpdir(), 'kalvoro-e2e-headless-'));
  const database = path.join(tmp, 'data', 'com.talmerin.kalvoro', 'personal.db');
  let cloud;
  let env;

  before(async () => {
    cloud = await startCloud(tmp);
    env = cloudEnv(tmp, cloud);
  });

  after(() => {
    cloud?.proc.kill('SIGTERM');
    rmSync(tmp, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  });

  it('keeps the access token of a sign-in for the key service and the member mirror', async () => {
    const host = headlessHost(env);
    await host.ready;
    await register(host, 'headless.owner@clinic.test');
    const before = (await receivedRequests(cloud)).length;
    const envelopes = await host.call('crypto_consume_pending_envelopes');
    assert.notEqual(envelopes.error, 'AUTH_REQUIRED', JSON.stringify(envelopes));
    // The personal space has no organization to mirror: the command got past the token to say so.
    const mirror = await host.call('org_member_mirror_set');
    assert.equal(mirror.error, 'No organization is open on this device.', JSON.stringify(mirror));
    const { code, stderr } = await host.end();
    assert.equal(code, 0, stderr);
    // The key service was asked with the member's token.
    const asked = (await receivedRequests(cloud)).slice(before).filter((r) => r.headers?.authorization?.startsWith('Bearer '));
    assert.ok(asked.length > 0, 'a request with the member token reached the cloud');
  });

  it('sixteen processes write to one data folder for a minute: no write fails and none is lost', async (t) => {
    const kHosts = 16;
    const kSeconds = 60;
    // The first one has made the database (the earlier test did too) before the others open it.
    const hosts = [headlessHost(env)];
    await hosts[0].ready;
    for (let i = 1; i < kHosts; i++) hosts.push(headlessHost(env));
    await Promise.all(hosts.map((h) => h.ready));
    await Promise.all(hosts.map((h, i) => register(h, `writer.${i}@clinic.test`)));

    const failures = [];
    const created = new Map(); // patient id -> phone last acknowledged
    const stopAt = Date.now() + kSeconds * 1000;
    await Promise.all(hosts.map(async (host, i) => {
      let n = 0;
      while (Date.now() < stopAt) {
        n += 1;
        const made = await host.call('create_patient', { input: { first_name: `Writer${i}`, last_name: `Write${n}`, phone: `55 ${1000 + i} ${n}` } });
        if (!('result' in made)) {
          failures.push(`create ${i}/${n}: ${made.error}`);
          continue;
        }
        created.set(made.result.id, made.result.phone);
        // Every other write changes the patient just made.
        const phone = `56 ${1000 + i} ${n}`;
        const changed = await host.call('update_patient', { id: made.result.id, input: { phone } });
        if ('result' in changed) created.set(made.result.id, phone);
        else failures.push(`update ${i}/${n}: ${changed.error}`);
      }
    }));
    const ends = await Promise.all(hosts.map((h) => h.end()));
    for (const end of ends) assert.equal(end.code, 0, end.stderr);

    assert.deepEqual(failures.slice(0, 5), [], `${failures.length} writes failed`);
    assert.ok(created.size > kHosts, `only ${created.size} patients written`);
    const rows = queryDatabase(env, database, 'SELECT id, phone FROM patients');
    const stored = new Map(rows.map(([id, phone]) => [id, phone]));
    let lost = 0;
    for (const [id, phone] of created) if (stored.get(id) !== phone) lost += 1;
    assert.equal(lost, 0, `${lost} of ${created.size} acknowledged writes are not in the file`);
    assert.equal(stored.size, created.size);
    t.diagnostic(`${created.size} patients made and changed by ${kHosts} processes in ${kSeconds} s`);
    const logged = queryDatabase(env, database,
      "SELECT COUNT(*) AS n FROM patients p WHERE (SELECT COUNT(*) FROM sync_changelog l WHERE l.entity_id = p.id AND l.operation = 'create') <> 1");
    assert.equal(logged[0][0], 0);
  });
});

// The requests the stand-in cloud received.
const receivedRequests = (cloud) => cloudRequest(cloud, '/__control/requests');
