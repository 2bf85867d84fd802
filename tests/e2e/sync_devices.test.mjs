// The Sync & Devices section in the real window with a second device on the same LAN: a kalvoro-node
// in a network namespace of its own, joined to this one by a cable (a veth pair) that the journey
// lays inside the shard's own namespace, so no datagram leaves the journey. The owner sees sync
// running, makes an invitation code, the other device joins with it and is listed, the owner revokes
// it from the keyboard and restores it, replaces the network key, and reads the header and the
// status bar. Every screen is saved and checked for accessibility, in English and in Spanish (no
// English left). Without a network namespace of its own (or the right to lay the cable) it skips.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { until } from './webdriver.mjs';
import { catalogue, click, cloudEnv, cloudRequest, englishLeft, forgetKeys, headingShown, journeyPractice, makeMasterKey, screenshot, VISIBLE_TEXTS, windowId } from './app.mjs';
import { cableOrReason, HERE, noPrivateNetwork, otherDevice, removeCable } from './lan_peer.mjs';

// The text of the section's list item that holds one of `texts` (a device by its name or its id).
const ITEM = `
  const [list, texts] = arguments;
  const el = [...document.querySelectorAll(list + ' li')].find((li) => texts.some((t) => li.textContent.includes(t)));
  return el ? el.textContent : null;
`;
// Puts the focus on the enabled button with exactly `text` inside the list item that holds one of `holders`.
const FOCUS_IN_ITEM = `
  const [list, holders, text] = arguments;
  const li = [...document.querySelectorAll(list + ' li')].find((x) => holders.some((h) => x.textContent.includes(h)));
  const b = li && [...li.querySelectorAll('button')].find((x) => x.textContent.trim() === text && !x.disabled);
  if (!b) return false;
  b.focus();
  return document.activeElement === b;
`;
const FOCUSED_TEXT = 'return document.activeElement ? document.activeElement.textContent.trim() : null';
const TEXT_OF = 'const el = document.querySelector(arguments[0]); return el ? el.textContent.trim() : null';

function journey(lang) {
  const t = (key) => catalogue(lang)[key];
  describe(`sync and devices with another device on the LAN (${lang})`, () => {
    let skip = noPrivateNetwork();
    const namespace = `kalvoro-e2e-sync-${process.pid}-${lang}`;
    const practice = journeyPractice({ name: 'syncdevices', lang, cloudAddress: HERE });
    let driver;
    let device;

    const shows = (text) => until(async () => (await driver.execute(VISIBLE_TEXTS)).some((s) => s.includes(text)), { what: `"${text}" on the screen`, attempts: 300 });
    const name = 'Recepción';
    const lanId = `lan-reception-${lang}`;
    const item = (list) => driver.execute(ITEM, [list, [name, lanId]]);
    const focusIn = (list, text) => until(() => driver.execute(FOCUS_IN_ITEM, [list, [name, lanId], text]), { what: `the focus on "${text}"` });
    const save = async (screen) => {
      await screenshot(driver, `sync-devices-${lang}-${screen}.png`);
      if (lang === 'es') assert.deepEqual(await englishLeft(driver), [], `English text on the ${screen} screen`);
    };
    const focused = (text) => until(async () => (await driver.execute(FOCUSED_TEXT)) === text, { what: `the focus on "${text}"`, attempts: 50 });
    const press = async (...keys) => {
      execFileSync('xdotool', ['key', '--delay', '60', ...keys]);
      await sleep(120);
    };
    const call = async (cmd, args = {}) => {
      const r = await device.call(cmd, args);
      assert.ok('result' in r, `the other device's ${cmd}: ${r.error}\n${device.log()}`);
      return r.result;
    };

    // The practice as an organization of the cloud: the owner signed up in the window, the other
    // device's member on its roster (as an accepted invitation makes it), and the window started
    // again to open it.
    let member;
    const orgId = `org-lan-${lang}`;
    before(async () => {
      if (skip) return;
      skip = cableOrReason(namespace);
      if (skip) return;
      const email = `syncdevices.${lang}@clinic.test`;
      await practice.start({ email });
      const cloud = practice.cloud;
      const owner = (await cloudRequest(cloud, '/auth/login', { email, password: 'Consulta2026' })).user.id;
      member = { email: `reception.${lang}@clinic.test`, password: 'Consulta2026' };
      member.id = (await cloudRequest(cloud, '/__control/users', member)).id;
      await cloudRequest(cloud, '/__control/org-members', { orgId, members: [{ userId: owner, role: 'owner' }, { userId: member.id, role: 'member' }] });
      await cloudRequest(cloud, '/__control/script', {
        path: '/organizations', method: 'GET', times: 1000,
        json: { success: true, data: { organizations: [{
          id: orgId, name: 'Clínica Norte', slug: orgId, ownerId: owner, businessName: null, role: 'owner', memberCount: 2,
          createdAt: '2026-01-01T00:00:00Z', updatedAt: '2026-01-01T00:00:00Z', nameUpdatedAt: null,
        }] } },
      });
      driver = await practice.restart();
      await makeMasterKey(driver, lang);
      execFileSync('xdotool', ['windowfocus', '--sync', windowId()]);
    });

    after(async () => {
      const laid = !skip;
      // Its input closed, the other device ends as a host at exit does; one that does not is ended.
      if (device) await Promise.race([device.end(), sleep(10_000)]);
      device?.kill();
      await practice.close();
      forgetKeys();
      if (laid) removeCable(namespace);
    });

    it('invites the other device, lists it, revokes and restores it and replaces the network key', async (c) => {
      if (skip) return c.skip(skip);
      await practice.go('/settings?tab=connections');
      await headingShown(driver, t('settings.devices.title'));
      // Sync runs for the practice from the sign-in on; a stopped one starts from its button.
      if (await driver.execute(`return [...document.querySelectorAll('.sync-devices button')].some((b) => b.textContent.trim() === arguments[0])`, [t('settings.devices.start')])) {
        await click(driver, t('settings.devices.start'), '.sync-devices');
      }
      let last;
      const here = await until(async () => {
        last = await practice.invoke('local_sync_status');
        return last.status !== 'Stopped' && last.device_id ? last : null;
      }, { what: 'sync running in the window' }).catch(async (e) => assert.fail(`${e.message}: ${JSON.stringify(last)} ${JSON.stringify(await driver.execute(VISIBLE_TEXTS))}`));
      await save('running');

      await click(driver, t('settings.devices.createInvite'), '.sync-devices');
      const code = await until(() => driver.execute(TEXT_OF, ['.sync-invite-code']), { what: 'the invitation code' });
      await shows(t('settings.devices.inviteCreatedNotice'));
      await save('invitation');

      // The other device signs in as the member, joins with the code and starts sync.
      await practice.invoke('org_member_mirror_set');
      device = otherDevice(namespace, path.join(practice.tmp, 'other'), cloudEnv(path.join(practice.tmp, 'other'), practice.cloud));
      await device.ready;
      await call('switch_organization_database', { organizationId: orgId });
      const signInCode = (await cloudRequest(practice.cloud, '/__control/desktop-code', { email: member.email, deviceId: device.fingerprint })).code;
      await call('exchange_desktop_code', { code: signInCode });
      await call('org_member_mirror_set');
      await call('local_sync_join_with_invite', { inviteCode: code });
      await call('local_sync_start', { deviceId: lanId, organizationId: orgId, deviceName: name, userId: member.id, userDisplayName: null });

      // Listed among the devices online and the authorized ones, and counted in the header and the
      // status bar.
      await until(() => item('.sync-peers'), { what: 'the other device online', attempts: 600 });
      await until(async () => (await item('.sync-authorized'))?.includes(t('settings.devices.authorized.online')), { what: 'the other device authorized', attempts: 300 }).catch(async (e) => {
        assert.fail(`${e.message}: ${JSON.stringify(await driver.execute("return [...document.querySelectorAll('.sync-devices li')].map((l) => l.textContent)"))} ${JSON.stringify(await device.call('local_sync_status'))} ${device.log().slice(-3000)}`);
      });
      const header = await until(() => driver.execute(TEXT_OF, ['.sync-indicator-button']), { what: 'the sync indicator' });
      assert.equal(header, `${t('sync.title')}: ${t('sync.status.connected')} (2)`);
      // This device hosts: it made the code, and the other one joined it.
      const hosting = await practice.invoke('local_sync_status');
      assert.equal(hosting.leader_device_id, here.device_id, JSON.stringify(hosting));
      const bar = await until(() => driver.execute(TEXT_OF, ['.status-bar']), { what: 'the status bar' });
      // The same count as the header's: the devices in sync, this one included.
      assert.ok(bar.includes(`${hosting.status === 'Leader' ? t('status.syncLeader') : t('status.syncConnected')} (2)`), bar);
      await save('other-device-listed');

      // Revoked from the keyboard: Enter on its button, the dialog starts on Cancel, Tab to the action.
      await focusIn('.sync-authorized', t('settings.devices.authorized.revoke'));
      await press('Return');
      await until(() => driver.execute('return !!document.querySelector(\'[role="alertdialog"]\')'), { what: 'the revoke confirmation' });
      await focused(t('common.cancel'));
      await save('revoke-confirmation');
      await press('Tab');
      await focused(t('settings.devices.authorized.revoke.action'));
      await press('Return');
      await until(async () => (await item('.sync-authorized'))?.includes(t('settings.devices.authorized.revoked')), { what: 'the device revoked' });
      // Turned away when it comes back, and said to be revoked (not "never added"), by its name; the
      // header and the status bar count it no more.
      await until(async () => (await item('.sync-refused'))?.includes(t('settings.devices.refused.reason.revoked')), {
        what: 'the revoked device refused as revoked',
        attempts: 300,
      });
      const refused = await item('.sync-refused');
      assert.ok(refused.includes(name), refused);
      await until(async () => (await driver.execute(TEXT_OF, ['.sync-indicator-button'])) !== `${t('sync.title')}: ${t('sync.status.connected')} (2)`, {
        what: 'the header no longer counting the revoked device',
      });
      const barAfter = await driver.execute(TEXT_OF, ['.status-bar']);
      assert.ok(!barAfter.includes('(2)'), barAfter);
      // On the revoked device its own status names the revocation.
      let seen;
      const revokedStatus = await until(async () => {
        const r = await device.call('local_sync_status');
        seen = r.result ?? r;
        return seen?.last_error?.startsWith('ADMISSION_REFUSED:revoked') ? seen : null;
      }, { what: 'the revoked device told it was revoked', attempts: 300 }).catch((e) => {
        assert.fail(`${e.message}: ${JSON.stringify(seen)} ${device.log().slice(-4000)}`);
      });
      assert.ok(revokedStatus.last_error.startsWith('ADMISSION_REFUSED:revoked'), JSON.stringify(revokedStatus));
      await save('revoked');

      // Restored with its button; the revoked tag goes.
      await focusIn('.sync-authorized', t('settings.devices.authorized.restore'));
      await press('Return');
      await until(async () => {
        const text = await item('.sync-authorized');
        return text && !text.includes(t('settings.devices.authorized.revoked'));
      }, { what: 'the device restored' });
      await save('restored');

      // The network key replaced after its confirmation.
      await click(driver, t('settings.devices.rotate.start'), '.sync-devices');
      await click(driver, t('settings.devices.rotate.action'), '[role="alertdialog"]');
      await shows(t('settings.devices.rotate.done'));
      await save('key-replaced');
    });
  });
}

journey('en');
journey('es');
