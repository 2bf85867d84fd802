// A computer joining a practice too large to send over the network: the practice is hosted by a
// kalvoro-node in a network namespace of its own (its cap on what it sends lowered, as test builds
// allow, so that a small practice is past it), joined to this one by a cable the journey lays
// inside the shard's own namespace. The window's member types the host's invitation code in Sync &
// Devices; the host refuses to send the practice for its size, and the page says so plainly and
// shows the file route. The host lists this computer and makes the practice file for it (then writes
// once more); the file is carried here and opened through the page's button and the Open dialog; this
// computer lays the practice in, joins with its keys alone, takes the host's later write and sends
// one of its own. Every screen is saved and checked, in English and in Spanish (no English left).
// Without a network namespace of its own (or the right to lay the cable) it skips.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { until } from './webdriver.mjs';
import { answerOpenDialog, catalogue, click, cloudEnv, cloudRequest, englishLeft, fill, forgetKeys, headingShown, journeyPractice, makeMasterKey, screenshot, VISIBLE_TEXTS, windowId } from './app.mjs';
import { cableOrReason, HERE, noPrivateNetwork, otherDevice, removeCable } from './lan_peer.mjs';

// Past this many bytes the host sends no practice: a few dozen patients are more.
const CAP = 20_000;
const TEXT_OF = 'const el = document.querySelector(arguments[0]); return el ? el.textContent.trim() : null';

function journey(lang) {
  const t = (key) => catalogue(lang)[key];
  describe(`joining a practice too large for the network (${lang})`, () => {
    let skip = noPrivateNetwork();
    const namespace = `kalvoro-e2e-fileroute-${process.pid}-${lang}`;
    // A HOME of its own, where the carried file is put and from where the Open dialog is answered.
    const practice = journeyPractice({ name: 'fileroute', lang, cloudAddress: HERE, env: (dir) => ({ HOME: dir }) });
    let driver;
    let host;
    // Before any id the window draws (hexadecimal), so that among equals the host is elected.
    const hostId = `0000-host-${lang}`;
    const orgId = `org-large-${lang}`;

    const save = async (screen) => {
      await screenshot(driver, `sync-file-route-${lang}-${screen}.png`);
      if (lang === 'es') assert.deepEqual(await englishLeft(driver), [], `English text on the ${screen} screen`);
    };
    const call = async (cmd, args = {}) => {
      const r = await host.call(cmd, args);
      assert.ok('result' in r, `the host's ${cmd}: ${r.error}\n${host.log().slice(-4000)}`);
      return r.result;
    };

    // The window's member signs up; the host's owner is another member of the same organization.
    let owner;
    before(async () => {
      if (skip) return;
      skip = cableOrReason(namespace);
      if (skip) return;
      const email = `fileroute.${lang}@clinic.test`;
      await practice.start({ email });
      const cloud = practice.cloud;
      const member = (await cloudRequest(cloud, '/auth/login', { email, password: 'Consulta2026' })).user.id;
      owner = { email: `host.${lang}@clinic.test`, password: 'Consulta2026' };
      owner.id = (await cloudRequest(cloud, '/__control/users', owner)).id;
      await cloudRequest(cloud, '/__control/org-members', { orgId, members: [{ userId: owner.id, role: 'owner' }, { userId: member, role: 'member' }] });
      await cloudRequest(cloud, '/__control/script', {
        path: '/organizations', method: 'GET', times: 1000,
        json: { success: true, data: { organizations: [{
          id: orgId, name: 'Clínica Grande', slug: orgId, ownerId: owner.id, businessName: null, role: 'member', memberCount: 2,
          createdAt: '2026-01-01T00:00:00Z', updatedAt: '2026-01-01T00:00:00Z', nameUpdatedAt: null,
        }] } },
      });

      // The host: the practice open, its owner signed in, patients past the cap, sync running.
      const root = path.join(practice.tmp, 'host');
      host = otherDevice(namespace, root, cloudEnv(root, cloud, { KALVORO_TEST_SNAPSHOT_CAP_BYTES: String(CAP) }));
      await host.ready;
      await call('switch_organization_database', { organizationId: orgId });
      const signInCode = (await cloudRequest(cloud, '/__control/desktop-code', { email: owner.email, deviceId: host.fingerprint })).code;
      await call('exchange_desktop_code', { code: signInCode });
      await call('org_member_mirror_set');
      for (let i = 0; i < 40; i += 1) {
        await call('create_patient', { input: { first_name: `Paciente${i}`, last_name: 'Grande', notes: 'n'.repeat(600) } });
      }
      await call('local_sync_start', { deviceId: hostId, organizationId: orgId, deviceName: 'Host', userId: owner.id, userDisplayName: null });

      driver = await practice.restart();
      await makeMasterKey(driver, lang);
      execFileSync('xdotool', ['windowfocus', '--sync', windowId()]);
    });

    after(async () => {
      const laid = !skip;
      if (host) await Promise.race([host.end(), sleep(10_000)]);
      host?.kill();
      await practice.close();
      forgetKeys();
      if (laid) removeCable(namespace);
    });

    it('is refused for its size by name, and joins by the practice file made for it', async (c) => {
      if (skip) return c.skip(skip);
      const invitation = await call('local_sync_create_invite', { deviceId: hostId });

      await practice.go('/settings?tab=connections');
      await headingShown(driver, t('settings.devices.title'));
      await fill(driver, t('settings.devices.join.label'), invitation.code, '.sync-devices');
      await click(driver, t('settings.devices.join.button'), '.sync-devices');

      // The host's refusal reaches this computer by its kind, and its status says so.
      let last;
      const refused = await until(async () => {
        last = await practice.invoke('local_sync_status');
        return last.snapshot_refusal ? last : null;
      }, { what: 'the refusal for size in the status', attempts: 600 }).catch((e) => {
        assert.fail(`${e.message}: ${JSON.stringify(last)}\n---- host\n${host.log().slice(-4000)}`);
      });
      assert.deepEqual(refused.snapshot_refusal, { reason: 'too_large', cap_bytes: CAP });
      assert.equal(refused.leader_device_id, hostId, JSON.stringify(refused));

      // The page says it plainly and shows the two steps.
      const title = await until(() => driver.execute(TEXT_OF, ['#sync-file-route-title']), { what: 'the file route', attempts: 300 });
      assert.equal(title, t('settings.devices.fileRoute.title'));
      const route = await driver.execute(TEXT_OF, ['.sync-file-route']);
      assert.ok(route.includes(t('settings.devices.fileRoute.step1.title')), route);
      assert.ok(route.includes(t('settings.devices.fileRoute.step2.title')), route);
      assert.ok(route.includes(t('settings.devices.fileRoute.hostHeading')), route);
      assert.ok(route.includes(t('settings.devices.fileRoute.make')), route);
      const me = refused.device_id;
      assert.ok(route.includes(me), `the step names this computer as the host lists it: ${route}`);
      const shown = await driver.execute(VISIBLE_TEXTS);
      assert.ok(shown.some((s) => s.includes(t('settings.devices.fileRoute.open'))), JSON.stringify(shown));
      // The join's promise that the data copies over gives way to the route.
      await until(async () => !(await driver.execute(VISIBLE_TEXTS)).some((s) => s.includes(t('settings.devices.joinedNotice'))), { what: 'the joining notice gone' });
      await save('refused-for-size');

      // The code stays good on the host for the file route.
      const invites = await call('local_sync_get_pending_invites', { deviceId: hostId });
      assert.ok(invites.some((i) => i.code === invitation.code), JSON.stringify(invites));

      // The host's step: this computer is listed, and its file is made; the host writes once more.
      const waiting = await until(async () => {
        const w = await call('local_sync_file_route_waiting');
        return w.some((d) => d.device_id === me) ? w : null;
      }, { what: 'this computer waiting for its file on the host', attempts: 100 });
      assert.equal(waiting.find((d) => d.device_id === me).file_made_at, null, JSON.stringify(waiting));
      const made = await call('local_sync_make_join_file', { deviceId: me, folder: await call('get_backup_directory') });
      assert.ok(made.path.endsWith('.kpf') && made.size_bytes > CAP && made.position > 0, JSON.stringify(made));
      const later = await call('create_patient', { input: { first_name: 'Tardío', last_name: 'DespuésDelArchivo' } });

      // Carried here and opened through the page.
      const carried = path.join(practice.tmp, path.basename(made.path));
      copyFileSync(made.path, carried);
      assert.ok(existsSync(carried));
      await click(driver, t('settings.devices.fileRoute.open'), '.sync-file-route');
      await answerOpenDialog(carried, { home: practice.tmp });

      // This computer joins: the refusal is gone, it follows the host, and the host's write made after
      // the file arrives by catch-up.
      let status;
      await until(async () => {
        status = await practice.invoke('local_sync_status');
        return !status.snapshot_refusal && status.leader_device_id === hostId && status.status === 'Connected' ? status : null;
      }, { what: 'this computer joined', attempts: 600 }).catch(async (e) => {
        await screenshot(driver, `sync-file-route-${lang}-not-joined.png`);
        const route = await driver.execute(TEXT_OF, ['.sync-file-route']);
        assert.fail(`${e.message}: ${JSON.stringify(status)}\n---- the route: ${route}\n---- host\n${host.log().slice(-4000)}`);
      });
      const arrived = await until(async () => {
        const p = await practice.invoke('get_patient', { id: later.id }).catch(() => null);
        return p?.last_name === 'DespuésDelArchivo' ? p : null;
      }, { what: 'the host\'s write made after the file', attempts: 300 });
      assert.equal(arrived.first_name, 'Tardío');
      await until(async () => !(await driver.execute(TEXT_OF, ['#sync-file-route-title'])), { what: 'the file route gone once joined' });
      await save('joined-by-file');

      // This computer's own write reaches the host.
      const mine = await practice.invoke('create_patient', { input: { first_name: 'Escrito', last_name: 'EnEstaComputadora' } });
      await until(async () => {
        const p = await host.call('get_patient', { id: mine.id });
        return p.result?.last_name === 'EnEstaComputadora' ? p.result : null;
      }, { what: 'this computer\'s write on the host', attempts: 300 });
    });
  });
}

journey('en');
journey('es');
