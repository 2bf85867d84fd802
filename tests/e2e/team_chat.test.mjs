// The team chat in the real window: the dock opened from the keyboard, a message typed into the whole
// clinic's channel and sent with Enter, a member mentioned from the list by arrow keys, a file attached,
// opened with the desktop's handler and saved where the save dialog is told, a message edited and
// another deleted after its confirmation, a reaction, a group made with two members that gains a third
// and is left, a search hit that opens its room, and the text a message shows while this device lacks
// its room's key, whom the group's window says it has not reached, and windows that stay under a
// modal dialog and do not open again at the next start. Then with other members' devices on the
// journey's own LAN, each brought up as a member's window brings it up: that member's message, typing
// and, while the window is behind another application, the desktop notification; a group made in
// "New group" that reaches its member's device within ten seconds and nothing of it on a device
// outside it. In English and in Spanish; every screen saved is checked for accessibility, and in
// Spanish no English text is left on it.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { kalvoroBinary, until } from './webdriver.mjs';
import { catalogue, click, cloudEnv, cloudRequest, englishLeft, fill, forgetKeys, journeyPractice, makeMasterKey, screenshot, VISIBLE_TEXTS, windowId } from './app.mjs';
import { cableOrReason, HERE, noPrivateNetwork, otherDevice, removeCable } from './lan_peer.mjs';

// The desktop's handler for the attached file's type: a script that keeps a copy of what it was given.
function desktopOpener(tmp) {
  const data = path.join(tmp, 'data');
  const config = path.join(tmp, 'config');
  mkdirSync(path.join(data, 'applications'), { recursive: true });
  mkdirSync(config, { recursive: true });
  const script = path.join(tmp, 'opener.sh');
  writeFileSync(script, `#!/bin/sh\ncp -- "$1" "${path.join(tmp, 'opened.part')}" && mv -- "${path.join(tmp, 'opened.part')}" "${path.join(tmp, 'opened')}"\n`);
  chmodSync(script, 0o755);
  writeFileSync(path.join(data, 'applications', 'kalvoro-test-opener.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test opener\nExec=${script} %f\nMimeType=text/plain;application/octet-stream;\nNoDisplay=true\n`);
  writeFileSync(path.join(config, 'mimeapps.list'),
    '[Default Applications]\ntext/plain=kalvoro-test-opener.desktop\napplication/octet-stream=kalvoro-test-opener.desktop\n');
  return { XDG_CONFIG_HOME: config };
}

const WINDOWS = `return [...document.querySelectorAll('section.chat-window')].map((w) => ({ id: w.dataset.roomId, title: w.getAttribute('aria-label'), line: w.querySelector('.chat-typing')?.textContent ?? '' }))`;
// The messages of the room's window: id, body text, mentions, file name, whether it was edited.
const MESSAGES = `
  const w = [...document.querySelectorAll('section.chat-window')].find((x) => x.dataset.roomId === arguments[0]);
  if (!w) return null;
  return [...w.querySelectorAll('.chat-message[data-message-id]')].map((m) => ({
    id: m.dataset.messageId,
    body: m.querySelector('.chat-body')?.textContent ?? '',
    mentions: [...m.querySelectorAll('.chat-mention')].map((x) => x.textContent),
    file: m.querySelector('.chat-file-name')?.textContent ?? null,
    tag: m.querySelector('.chat-file-tag')?.textContent ?? null,
    meta: m.querySelector('.chat-meta')?.textContent ?? '',
    reactions: [...m.querySelectorAll('.chat-reactions button')].map((b) => ({ text: b.textContent.trim(), pressed: b.getAttribute('aria-pressed') })),
  }));
`;
// Clicks the enabled button with exactly `text` inside the message whose body holds `holding`.
const CLICK_IN_MESSAGE = `
  const [roomId, holding, text] = arguments;
  const w = [...document.querySelectorAll('section.chat-window')].find((x) => x.dataset.roomId === roomId);
  const m = w && [...w.querySelectorAll('.chat-message[data-message-id]')].find((x) => x.textContent.includes(holding));
  const b = m && [...m.querySelectorAll('button')].find((x) => x.textContent.trim() === text && !x.disabled);
  if (!b) return false;
  b.click();
  return true;
`;
const FOCUSED = `
  const el = document.activeElement;
  if (!el || el === document.body) return null;
  return { tag: el.tagName, text: el.textContent.trim(), label: el.getAttribute('aria-label'), launcher: el.classList.contains('chat-launcher'), room: el.closest('[data-room-id]')?.dataset.roomId ?? null, value: el.value ?? null };
`;
const MENTIONS = `return [...document.querySelectorAll('.chat-mentions [role="option"]')].map((o) => ({ name: o.textContent, selected: o.getAttribute('aria-selected') === 'true' }))`;
// Ticks the box labelled `name` inside the open dialog.
const TICK = `
  const d = document.querySelector('[role="dialog"]');
  const l = d && [...d.querySelectorAll('label.check')].find((x) => x.textContent.trim() === arguments[0]);
  const box = l && l.querySelector('input[type="checkbox"]');
  if (!box) return false;
  if (!box.checked) box.click();
  return box.checked;
`;
const FILE_INPUT = `
  const w = [...document.querySelectorAll('section.chat-window')].find((x) => x.dataset.roomId === arguments[0]);
  return w ? w.querySelector('input[type="file"]') : null;
`;
const DIALOG_OPEN = 'return !!document.querySelector(\'[role="dialog"],[role="alertdialog"]\')';
// The room window's notice of the members this device has not reached, or null.
const UNREACHED = `const w = [...document.querySelectorAll('section.chat-window')].find((x) => x.dataset.roomId === arguments[0]); return w?.querySelector('.chat-unreached')?.textContent ?? null`;
// What is drawn at the middle of each chat window: inside the window itself, or something over it.
const OVER_WINDOWS = `return [...document.querySelectorAll('section.chat-window')].map((w) => { const r = w.getBoundingClientRect(); const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2); return { window: w.getAttribute('aria-label'), covered: !w.contains(at), by: at ? at.className : null }; })`;

// The tops of the tools in the room window's header, and whether its title is drawn whole.
const HEAD = `const w = [...document.querySelectorAll('section.chat-window')].find((x) => x.dataset.roomId === arguments[0]); if (!w) return null; const h = w.querySelector('.chat-conversation-head h2'); return { tops: [...w.querySelectorAll('.chat-conversation-tools > *')].map((b) => Math.round(b.getBoundingClientRect().top)), titleWhole: h.scrollWidth <= h.clientWidth }`;

// The presence dot of the contact named `arguments[0]` in the panel.
const PRESENCE = `return [...document.querySelectorAll('.chat-panel .chat-room-item')].filter((b) => b.querySelector('.chat-room-name')?.textContent === arguments[0]).map((b) => [...b.querySelector('.chat-dot').classList].find((c) => c.startsWith('chat-dot-')))`;

// The notice naming members this device has not reached, as the window words it.
function unreachedText(t, lang, names) {
  const list = new Intl.ListFormat(lang === 'es' ? 'es-MX' : 'en-US', { style: 'long', type: 'conjunction' }).format(names);
  return t(names.length === 1 ? 'chat.room.unreachedOne' : 'chat.room.unreachedMany').replace('{names}', list);
}

// The practice as an organization of the cloud with `others` on its roster beside the owner, who
// signed up in the window: started again to open it, the first device makes the organization's master
// key and confirms a word of the phrase, and the roster is read. `whileStopped` runs before the window
// starts again. The window of that start.
async function openClinic(practice, lang, { email, orgId, others, whileStopped }) {
  await practice.start({ email });
  const cloud = practice.cloud;
  const owner = (await cloudRequest(cloud, '/auth/login', { email, password: 'Consulta2026' })).user.id;
  for (const m of others) {
    m.id = (await cloudRequest(cloud, '/__control/users', { email: m.email, password: 'Consulta2026', firstName: m.firstName, lastName: m.lastName })).id;
  }
  await cloudRequest(cloud, '/__control/org-members', { orgId, members: [{ userId: owner, role: 'owner' }, ...others.map((m) => ({ userId: m.id, role: 'member' }))] });
  await cloudRequest(cloud, '/__control/script', {
    path: '/organizations', method: 'GET', times: 1000,
    json: { success: true, data: { organizations: [{
      id: orgId, name: 'Clínica Norte', slug: orgId, ownerId: owner, businessName: null, role: 'owner', memberCount: others.length + 1,
      createdAt: '2026-01-01T00:00:00Z', updatedAt: '2026-01-01T00:00:00Z', nameUpdatedAt: null,
    }] } },
  });
  const driver = await practice.restart({ whileStopped });
  await makeMasterKey(driver, lang);
  // The roster as this device keeps it, for the contacts and the mention list.
  assert.equal(await practice.invoke('org_member_mirror_set'), others.length + 1);
  execFileSync('xdotool', ['windowfocus', '--sync', windowId()]);
  return driver;
}

function journey(lang) {
  const t = (key) => catalogue(lang)[key];
  describe(`the team chat in the window (${lang})`, () => {
    const practice = journeyPractice({ name: 'teamchat', lang, env: (tmp) => desktopOpener(tmp) });
    const { tmp } = practice;
    const orgId = `org-chat-${lang}`;
    // The other members on the roster; two share the start of their names for the mention list.
    const others = [
      { key: 'marta', firstName: 'Marta', lastName: 'Rivas' },
      { key: 'mario', firstName: 'Mario', lastName: 'Soto' },
      { key: 'sara', firstName: 'Sara', lastName: 'Núñez' },
    ].map((m) => ({ ...m, name: `${m.firstName} ${m.lastName}`, email: `${m.key}.${lang}@clinic.test` }));
    const words = lang === 'es'
      ? { first: 'Buenos dias equipo', mention: 'Por favor revisa la agenda', edited: 'Todo revisado y listo', gone: 'Mensaje equivocado', group: 'Recepción y caja', groupText: 'Hola a la recepcion', search: 'agenda' }
      : { first: 'Good morning team', mention: 'Please check the agenda', edited: 'All checked and ready', gone: 'Wrong message', group: 'Front desk', groupText: 'Hello front desk', search: 'agenda' };
    const attachment = Buffer.concat([Buffer.from(`lab note ${lang}\n`), Buffer.from([0, 1, 2, 253, 254, 255, 10])]);
    const attachmentName = `lab-note-${lang}.txt`;
    let driver;
    let orgRoom;
    let groupRoom;
    let mentioned;

    const texts = () => driver.execute(VISIBLE_TEXTS);
    const shows = (text, what = `"${text}" on the screen`) => until(async () => (await texts()).some((s) => s.includes(text)), { what, attempts: 300 });
    const save = async (screen) => {
      await screenshot(driver, `team-chat-${lang}-${screen}.png`);
      if (lang === 'es') assert.deepEqual(await englishLeft(driver), [], `English text on the ${screen} screen`);
    };
    const press = async (...keys) => {
      execFileSync('xdotool', ['key', '--delay', '60', ...keys]);
      await sleep(120);
    };
    // ASCII only: xdotool remaps a spare key for other characters and may lose one now and then.
    const type = async (text) => {
      const before = (await driver.execute(FOCUSED))?.value ?? '';
      execFileSync('xdotool', ['type', '--delay', '40', text]);
      await until(async () => (await driver.execute(FOCUSED))?.value === before + text, { what: `"${text}" typed`, attempts: 100 });
    };
    const focused = () => driver.execute(FOCUSED);
    const messages = (roomId) => driver.execute(MESSAGES, [roomId]);
    const messageShown = (roomId, check, what) =>
      until(async () => {
        const list = await messages(roomId);
        return list && list.find(check);
      }, { what, attempts: 300 }).catch(async (e) => assert.fail(`${e.message}: ${JSON.stringify(await messages(roomId))}`));
    const inMessage = (roomId, holding, text) => until(() => driver.execute(CLICK_IN_MESSAGE, [roomId, holding, text]), { what: `"${text}" on the message "${holding}"` });
    const composerFocused = (roomId) =>
      until(async () => {
        const f = await focused();
        return f?.tag === 'TEXTAREA' && f.room === roomId;
      }, { what: 'the focus in the composer', attempts: 100 });
    const dialogClosed = () => until(async () => !(await driver.execute(DIALOG_OPEN)), { what: 'the dialog to close' });
    // The contacts panel opened (or left open) from the dock's launcher.
    const panel = async () => {
      if (await driver.execute('return !!document.querySelector(".chat-panel")')) return;
      await until(() => driver.execute('const b = document.querySelector("button.chat-launcher"); if (!b) return false; b.click(); return true'), { what: 'the launcher' });
      await until(() => driver.execute('return !!document.querySelector(".chat-panel")'), { what: 'the contacts panel' });
    };
    const pickRoom = async (label) => {
      await panel();
      await until(() => driver.execute(`const b = [...document.querySelectorAll('.chat-panel .chat-room-item')].find((x) => x.querySelector('.chat-room-name')?.textContent === arguments[0]); if (!b) return false; b.click(); return true`, [label]), { what: `the room "${label}" in the panel` });
    };

    before(async () => {
      driver = await openClinic(practice, lang, { email: `teamchat.${lang}@clinic.test`, orgId, others });
    });

    after(async () => {
      await practice.close();
      forgetKeys([orgRoom, groupRoom]);
    });

    it('opens the dock from the keyboard and sends a message to the whole clinic with Enter', async () => {
      // From the top of the page, Shift+Tab goes to the last control of the frame: the dock's launcher.
      await driver.execute('document.activeElement?.blur(); return true');
      await until(async () => {
        if ((await focused())?.launcher) return true;
        await press('shift+Tab');
        return false;
      }, { what: 'the focus on the chat launcher', attempts: 30 });
      await press('Return');
      await until(() => driver.execute('return !!document.querySelector(".chat-panel")'), { what: 'the contacts panel' });
      // Everyone on the roster is a contact; nobody else's device is on the LAN, so all are offline.
      await until(async () => {
        const names = await driver.execute(`return [...document.querySelectorAll('.chat-panel .chat-room-item .chat-room-name')].map((x) => x.textContent)`);
        return others.every((m) => names.includes(m.name)) && names.includes(t('chat.room.orgChannel'));
      }, { what: 'the clinic channel and the members in the panel' }).catch(async (e) => {
        assert.fail(`${e.message}: ${JSON.stringify(await driver.execute('return document.querySelector(".chat-panel")?.innerText'))} ${JSON.stringify(await practice.invoke('org_member_mirror_list'))}`);
      });
      await save('contacts');

      // Down the panel with Tab to the clinic's channel, Enter opens its window with the composer focused.
      await until(async () => {
        if ((await focused())?.text === `#${t('chat.room.orgChannel')}`) return true;
        await press('Tab');
        return false;
      }, { what: 'the focus on the clinic channel', attempts: 30 });
      await press('Return');
      const shown = await until(async () => (await driver.execute(WINDOWS)).find((w) => w.title === t('chat.room.orgChannel')), { what: 'the clinic channel window' });
      orgRoom = shown.id;
      await composerFocused(orgRoom);
      // The field takes the window's width; its tools do not squeeze it to a sliver.
      const widths = await driver.execute(`const c = document.querySelector('section.chat-window[data-room-id="${orgRoom}"] .chat-composer'); return { composer: c.getBoundingClientRect().width, field: c.querySelector('textarea').getBoundingClientRect().width }`);
      assert.ok(widths.field >= 0.9 * widths.composer, `the message field ${widths.field}px wide in a composer of ${widths.composer}px`);
      await type(words.first);
      await press('Return');
      await messageShown(orgRoom, (m) => m.body === words.first, 'the sent message in the channel');
      assert.equal((await focused())?.value, '', 'the composer emptied after sending');
      await save('sent');
    });

    it('mentions a member chosen from the list with the arrow keys and Enter', async () => {
      await composerFocused(orgRoom);
      await type(`${words.mention} @Mar`);
      // Both members whose names start so are offered, the first one chosen.
      const offered = await until(async () => {
        const list = await driver.execute(MENTIONS);
        return list.length === 2 ? list : null;
      }, { what: 'the mention list' }).catch(async (e) => assert.fail(`${e.message}: ${JSON.stringify(await driver.execute(MENTIONS))}`));
      assert.deepEqual(offered.map((o) => o.name).sort(), ['Mario Soto', 'Marta Rivas']);
      assert.equal(offered.filter((o) => o.selected).length, 1);
      await save('mention-list');
      // The one not chosen yet is reached with the arrow key.
      const target = others.find((m) => m.name === offered.find((o) => !o.selected).name);
      mentioned = target;
      await press('Down');
      await until(async () => (await driver.execute(MENTIONS)).find((o) => o.selected)?.name === target.name, { what: `${target.name} chosen in the list`, attempts: 50 });
      await press('Return');
      await until(async () => (await focused())?.value === `${words.mention} @[${target.id}] `, { what: 'the mention token in the composer', attempts: 50 })
        .catch(async (e) => assert.fail(`${e.message}: ${JSON.stringify(await focused())}`));
      assert.deepEqual(await driver.execute(MENTIONS), [], 'the list closed');
      await press('Return');
      const sent = await messageShown(orgRoom, (m) => m.body.startsWith(words.mention), 'the message with the mention');
      assert.deepEqual(sent.mentions, [`@${target.name}`]);
      await save('mention-sent');
    });

    it('attaches a file, opens it with the desktop handler and saves it as a chosen file', async () => {
      const original = path.join(tmp, attachmentName);
      writeFileSync(original, attachment);
      // The composer's file picker takes the file as the driver hands it a chosen file.
      const input = await until(() => driver.execute(FILE_INPUT, [orgRoom]), { what: 'the file picker' });
      const id = input['element-6066-11e4-a52e-4f735466cecf'];
      await driver.request('POST', `/session/${driver.session}/element/${id}/value`, { text: original });
      await shows(attachmentName, 'the staged file');
      await save('attachment-staged');
      await click(driver, t('chat.composer.send'), `section.chat-window[data-room-id="${orgRoom}"]`);
      const sent = await messageShown(orgRoom, (m) => m.file === attachmentName, 'the file in the channel');
      assert.equal(sent.tag, 'TXT', 'a text file is labelled by its type');
      await save('attachment-sent');

      // Open: the desktop's handler for the type receives the file, the same bytes.
      await inMessage(orgRoom, attachmentName, t('chat.attach.open'));
      const opened = path.join(tmp, 'opened');
      await until(() => existsSync(opened), { what: 'the file handed to the desktop handler', attempts: 200 });
      assert.deepEqual(readFileSync(opened), attachment);

      // Save as: the save dialog is told a file of the journey's folder, which then holds the bytes.
      const saved = path.join(tmp, `saved-${attachmentName}`);
      await inMessage(orgRoom, attachmentName, t('chat.attach.saveAs'));
      await practice.saveAs(saved);
      await until(() => existsSync(saved) && readFileSync(saved).length === attachment.length, { what: 'the saved file', attempts: 200 });
      assert.deepEqual(readFileSync(saved), attachment);
      execFileSync('xdotool', ['windowfocus', '--sync', windowId()]);
    });

    it('edits a message in place and deletes another after its confirmation', async () => {
      // Back in the composer, as a click on it puts the member.
      await driver.execute(`document.querySelector('section.chat-window[data-room-id="${orgRoom}"] .chat-composer textarea').focus(); return true`);
      await composerFocused(orgRoom);
      await type(words.gone);
      await press('Return');
      await messageShown(orgRoom, (m) => m.body === words.gone, 'the message to delete');

      // Edit: the field starts with the text; all of it replaced and Enter saves.
      await inMessage(orgRoom, words.first, t('chat.message.edit'));
      await until(async () => (await focused())?.label === t('chat.message.edit'), { what: 'the edit field focused' });
      assert.equal((await focused()).value, words.first);
      await save('editing');
      // All of the text selected and typed over.
      await press('ctrl+a');
      execFileSync('xdotool', ['type', '--delay', '40', words.edited]);
      await until(async () => (await focused())?.value === words.edited, { what: 'the edited text', attempts: 100 });
      await press('Return');
      const edited = await messageShown(orgRoom, (m) => m.body === words.edited, 'the edited message');
      assert.ok(edited.meta.includes(t('chat.message.editedMarker')), edited.meta);
      assert.ok(!(await messages(orgRoom)).some((m) => m.body === words.first), 'the old text gone');

      // Delete: the confirmation starts on Cancel; Tab to the action and Enter.
      await inMessage(orgRoom, words.gone, t('chat.message.delete'));
      await until(() => driver.execute('return !!document.querySelector(\'[role="alertdialog"]\')'), { what: 'the delete confirmation' });
      await until(async () => (await focused())?.text === t('common.cancel'), { what: 'the focus on Cancel', attempts: 50 });
      await save('delete-confirmation');
      await press('Tab');
      await until(async () => (await focused())?.text === t('chat.message.delete'), { what: 'the focus on the delete action', attempts: 50 });
      await press('Return');
      await dialogClosed();
      await messageShown(orgRoom, (m) => m.body === t('chat.message.deleted'), 'the deleted mark');
      assert.ok(!(await messages(orgRoom)).some((m) => m.body === words.gone), 'the deleted text gone');
      await save('deleted');
    });

    it('adds a reaction to a message and shows it as the member\'s own', async () => {
      await inMessage(orgRoom, words.edited, t('chat.reaction.add'));
      await until(() => driver.execute('return !!document.querySelector(".chat-emoji-picker")'), { what: 'the emoji picker' });
      await save('reaction-picker');
      const thumbs = '\u{1F44D}';
      await until(() => driver.execute(`const b = [...document.querySelectorAll('.chat-emoji-picker button')].find((x) => x.textContent === arguments[0]); if (!b) return false; b.click(); return true`, [thumbs]), { what: 'the thumbs-up' });
      const reacted = await messageShown(orgRoom, (m) => m.body === words.edited && m.reactions.length > 0, 'the reaction on the message');
      assert.deepEqual(reacted.reactions, [{ text: `${thumbs} 1`, pressed: 'true' }]);
      await save('reaction');
    });

    it('makes a group with two members, adds a third and shows the key-missing text without its key', async () => {
      await panel();
      await click(driver, t('chat.newGroup'), '.chat-panel');
      await until(() => driver.execute('return !!document.querySelector(\'[role="dialog"]\')'), { what: 'the group dialog' });
      await fill(driver, t('chat.groupName'), words.group, '[role="dialog"]');
      for (const m of others.slice(0, 2)) await until(() => driver.execute(TICK, [m.name]), { what: `${m.name} ticked` });
      await save('group-dialog');
      await click(driver, `${t('chat.createGroup')} (2)`, '[role="dialog"]');
      await dialogClosed();
      const made = await until(async () => (await driver.execute(WINDOWS)).find((w) => w.title === words.group), { what: 'the group window' });
      groupRoom = made.id;
      await until(async () => (await driver.execute(WINDOWS)).find((w) => w.id === groupRoom)?.line === t('chat.room.memberCount').replace('{count}', '3'), { what: 'three members' });
      // The header's tools stand in one row, the group's name whole beside or above them.
      const head = await driver.execute(HEAD, [groupRoom]);
      assert.ok(head.tops.length >= 4 && head.tops.every((top) => Math.abs(top - head.tops[0]) <= 2), JSON.stringify(head));
      assert.ok(head.titleWhole, JSON.stringify(head));
      await composerFocused(groupRoom);
      await type(words.groupText);
      await press('Return');
      await messageShown(groupRoom, (m) => m.body === words.groupText, 'the message in the group');
      // Neither member has a device this one knows: the window says the message has not reached them.
      const notReached = (list) => unreachedText(t, lang, [...list].sort((x, y) => (x.id < y.id ? -1 : 1)).map((m) => m.name));
      await until(async () => (await driver.execute(UNREACHED, [groupRoom])) === notReached(others.slice(0, 2)), { what: 'the members not reached named', attempts: 100 })
        .catch(async (e) => assert.fail(`${e.message}: ${await driver.execute(UNREACHED, [groupRoom])}`));
      await save('group');

      // The third member added from the group's menu.
      await click(driver, t('chat.group.manage'), `section.chat-window[data-room-id="${groupRoom}"]`);
      await click(driver, t('chat.group.addPeople'), `section.chat-window[data-room-id="${groupRoom}"] [role="menu"]`);
      await until(() => driver.execute('return !!document.querySelector(\'[role="dialog"]\')'), { what: 'the add people dialog' });
      await until(() => driver.execute(TICK, [others[2].name]), { what: `${others[2].name} ticked` });
      await save('group-add');
      await click(driver, t('chat.group.addPeople'), '[role="dialog"]');
      await dialogClosed();
      await until(async () => (await driver.execute(WINDOWS)).find((w) => w.id === groupRoom)?.line === t('chat.room.memberCount').replace('{count}', '4'), { what: 'four members' });
      await until(async () => (await driver.execute(UNREACHED, [groupRoom])) === notReached(others), { what: 'the third member named too', attempts: 100 });

      // This device without the group's key (as one that has not been sent it yet): its messages say so.
      execFileSync('secret-tool', ['clear', 'service', 'com.talmerin.kalvoro.chat-room-key', 'account', `${groupRoom}:0`]);
      await pickRoom(words.group);
      await messageShown(groupRoom, (m) => m.body === t('chat.body.keyUnavailable'), 'the key-missing text');
      assert.ok(!(await messages(groupRoom)).some((m) => m.body === words.groupText), 'no text without the key');
      await save('key-missing');
    });

    it('opens the room of a search hit', async () => {
      // The channel's window closed first, so the hit is what opens it.
      await until(() => driver.execute(`const b = document.querySelector('section.chat-window[data-room-id="${orgRoom}"] button[aria-label="${t('chat.close')}: ${t('chat.room.orgChannel')}"]'); if (!b) return false; b.click(); return true`), { what: 'the channel closed' });
      await until(async () => !(await driver.execute(WINDOWS)).some((w) => w.id === orgRoom), { what: 'the channel window gone' });
      await panel();
      await fill(driver, t('chat.search'), words.search, '.chat-panel');
      const hit = await until(() => driver.execute(`return [...document.querySelectorAll('.chat-hit')].map((h) => h.textContent)`).then((l) => (l.length > 0 ? l : null)), { what: 'a search hit' });
      assert.equal(hit.length, 1, JSON.stringify(hit));
      assert.ok(hit[0].includes(words.search), hit[0]);
      // The mention in the hit reads as the member's name, not as the token the text keeps.
      assert.ok(hit[0].includes(`@${mentioned.name}`) && !hit[0].includes('@['), hit[0]);
      await save('search');
      await until(() => driver.execute('const b = document.querySelector(".chat-hit"); if (!b) return false; b.click(); return true'), { what: 'the hit' });
      const opened = await until(async () => (await driver.execute(WINDOWS)).find((w) => w.id === orgRoom), { what: 'the channel opened from the hit' });
      assert.equal(opened.title, t('chat.room.orgChannel'));
      await messageShown(orgRoom, (m) => m.body.startsWith(words.mention), 'the message found');
      await save('search-opened');
    });

    it('leaves the group, which goes from the dock and the panel', async () => {
      // The search emptied with its clear button, so the panel lists every group again.
      await until(() => driver.execute(`const b = document.querySelector('.chat-panel button[aria-label="${t('common.clearSearch')}"]'); if (!b) return false; b.click(); return true`), { what: 'the search cleared' });
      await pickRoom(words.group);
      await click(driver, t('chat.group.manage'), `section.chat-window[data-room-id="${groupRoom}"]`);
      await click(driver, t('chat.group.leave'), `section.chat-window[data-room-id="${groupRoom}"] [role="menu"]`);
      await until(async () => !(await driver.execute(WINDOWS)).some((w) => w.id === groupRoom), { what: 'the group window gone' });
      await until(async () => !(await driver.execute(`return [...document.querySelectorAll('.chat-panel .chat-room-name')].map((x) => x.textContent)`)).includes(words.group), { what: 'the group gone from the panel' });
      await save('left-group');
    });

    it('keeps an open window under a modal dialog, and opens none the member did not open at the next start', async () => {
      await pickRoom(t('chat.room.orgChannel'));
      await until(async () => (await driver.execute(WINDOWS)).some((w) => w.id === orgRoom), { what: 'the channel window' });
      // A dialog of the page (the search, from the keyboard) covers the window like the rest of the page.
      await driver.execute('document.activeElement?.blur(); return true');
      await press('ctrl+k');
      await until(() => driver.execute(DIALOG_OPEN), { what: 'the search dialog' });
      const over = await until(async () => {
        const seen = await driver.execute(OVER_WINDOWS);
        return seen.length > 0 && seen.every((w) => w.covered) ? seen : null;
      }, { what: 'the dialog over the chat window', attempts: 50 }).catch(async (e) => assert.fail(`${e.message}: ${JSON.stringify(await driver.execute(OVER_WINDOWS))}`));
      assert.ok(over.every((w) => String(w.by).includes('dialog')), JSON.stringify(over));
      await save('under-dialog');
      await press('Escape');
      await dialogClosed();

      // Started again, the window left open stays closed; the launcher is there to open it.
      driver = await practice.restart();
      execFileSync('xdotool', ['windowfocus', '--sync', windowId()]);
      await until(() => driver.execute('return !!document.querySelector("button.chat-launcher")'), { what: 'the launcher after the start' });
      // Two reads of the room list later, still no window.
      await sleep(9_000);
      assert.deepEqual(await driver.execute(WINDOWS), [], 'no window came back');
      await save('after-restart');
    });
  });
}

// The desktop's notification service on the journey's session bus; `shown` lists what it was asked to show.
async function notificationService() {
  const proc = spawn(path.join(path.dirname(kalvoroBinary()), 'kalvoro-test-notifications'), [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const shown = [];
  let ready;
  const started = new Promise((resolve, reject) => {
    ready = resolve;
    proc.on('exit', (code) => reject(new Error(`the notification service ended (${code})`)));
  });
  createInterface({ input: proc.stdout }).on('line', (line) => (line === 'ready' ? ready() : shown.push(JSON.parse(line))));
  await started;
  return { shown, stop: () => proc.kill('SIGTERM') };
}

function lanJourney(lang) {
  const t = (key) => catalogue(lang)[key];
  describe(`the team chat with other members' devices on the LAN (${lang})`, () => {
    let skip = noPrivateNetwork();
    // Each of the other devices in a namespace of its own on the journey's LAN.
    const namespaces = ['a', 'b'].map((n) => `kvchat-${process.pid}-${lang}-${n}`);
    const practice = journeyPractice({ name: 'teamchatlan', lang, cloudAddress: HERE });
    const orgId = `org-chatlan-${lang}`;
    // Marta's and Sara's devices are on the LAN; Mario has none.
    const [member, absent, outsider] = [
      { key: 'marta', firstName: 'Marta', lastName: 'Rivas', lanId: `lan-reception-${lang}`, namespace: namespaces[0] },
      { key: 'mario', firstName: 'Mario', lastName: 'Soto' },
      { key: 'sara', firstName: 'Sara', lastName: 'Nunez', lanId: `lan-lab-${lang}`, namespace: namespaces[1] },
    ].map((m) => ({ ...m, name: `${m.firstName} ${m.lastName}`, email: `${m.key}.lan.${lang}@clinic.test` }));
    const orgRoom = createHash('sha256').update(`chat:org:${orgId}`).digest('hex');
    const words = lang === 'es'
      ? { hello: 'Hola desde recepcion', later: 'Ya llego el paciente', group: 'Recepción y caja', groupText: 'Hola a la recepcion' }
      : { hello: 'Hello from the front desk', later: 'The patient has arrived', group: 'Front desk', groupText: 'Hello front desk' };
    let driver;
    // The device the case talks to: Sara's for the channel, then Marta's; Sara's is then the outside one.
    let device;
    let outsiderDevice;
    let notices;
    let other;
    let groupRoom;

    const save = async (screen) => {
      await screenshot(driver, `team-chat-lan-${lang}-${screen}.png`);
      if (lang === 'es') assert.deepEqual(await englishLeft(driver), [], `English text on the ${screen} screen`);
    };
    const callOn = async (d, cmd, args = {}) => {
      const r = await d.call(cmd, args);
      assert.ok('result' in r, `${cmd} on another device: ${r.error}\n${d.log().slice(-3000)}`);
      return r.result;
    };
    const call = (cmd, args = {}) => callOn(device, cmd, args);
    const windows = () => driver.execute(WINDOWS);
    const messages = () => driver.execute(MESSAGES, [orgRoom]);
    const press = async (...keys) => {
      execFileSync('xdotool', ['key', '--delay', '60', ...keys]);
      await sleep(120);
    };
    const windowStatus = async () => {
      let status;
      await until(async () => {
        status = await practice.invoke('local_sync_status');
        return status.status !== 'Stopped' && status.device_id;
      }, { what: 'sync running in the window' }).catch((e) => assert.fail(`${e.message}: ${JSON.stringify(status)}`));
      return status;
    };
    // The member's device on the LAN, brought up as a member's window brings it up: signed in, the
    // practice opened and its roster read, the encryption set-up passed (nothing was sent to it, so a
    // key of its own), sync started under the page's id and its identity asked for at once; then the
    // invitation code from the owner's window typed on its sync page.
    const memberDevice = async (m, folder) => {
      const root = path.join(practice.tmp, folder);
      const d = otherDevice(m.namespace, root, cloudEnv(root, practice.cloud, { KALVORO_TEST_PLATFORM_IDENTITY_KEY: practice.env.KALVORO_TEST_PLATFORM_IDENTITY_KEY }));
      await d.ready;
      const signIn = (await cloudRequest(practice.cloud, '/__control/desktop-code', { email: m.email, deviceId: d.fingerprint })).code;
      await callOn(d, 'exchange_desktop_code', { code: signIn });
      await callOn(d, 'switch_organization_database', { organizationId: orgId });
      await callOn(d, 'org_member_mirror_set');
      assert.equal((await callOn(d, 'crypto_bootstrap_status')).bootstrapped, false);
      await callOn(d, 'crypto_consume_pending_envelopes');
      await callOn(d, 'crypto_bootstrap');
      await callOn(d, 'crypto_publish_identity_key');
      await callOn(d, 'crypto_enroll_peers');
      await callOn(d, 'local_sync_start', { deviceId: m.lanId, organizationId: orgId, deviceName: null, userId: m.id, userDisplayName: m.firstName });
      const lanId = (await callOn(d, 'local_sync_status')).device_id;
      assert.equal(lanId, m.lanId);
      const token = (await cloudRequest(practice.cloud, '/__control/token', { email: m.email, deviceId: d.fingerprint })).accessToken;
      await callOn(d, 'chat_provision_device_identity', { accessToken: token, deviceId: lanId, organizationId: orgId });
      const status = await windowStatus();
      const code = (await practice.invoke('local_sync_create_invite', { deviceId: status.device_id })).code ?? null;
      assert.ok(code, 'an invitation code');
      await callOn(d, 'local_sync_join_with_invite', { inviteCode: code });
      await until(async () => {
        const s = (await d.call('local_sync_status')).result;
        return s && !s.is_leader && s.leader_device_id === status.device_id && s.status === 'Connected';
      }, { what: `${m.name}'s device following the window's`, attempts: 900 }).catch(async (e) =>
        assert.fail(`${e.message}: ${JSON.stringify(await d.call('local_sync_status'))} window ${JSON.stringify(await practice.invoke('local_sync_status'))}\n${d.log().slice(-3000)}`));
      return d;
    };

    before(async () => {
      if (skip) return;
      skip = cableOrReason(namespaces);
      if (skip) return;
      notices = await notificationService();
      // The window starts again trusting the stand-in's platform key, which signs the devices' identities.
      driver = await openClinic(practice, lang, {
        email: `teamchatlan.${lang}@clinic.test`, orgId, others: [member, absent, outsider],
        whileStopped: async () => {
          practice.env.KALVORO_TEST_PLATFORM_IDENTITY_KEY = (await cloudRequest(practice.cloud, '/__control/platform-identity-key')).publicKey;
        },
      });
    });

    after(async () => {
      const laid = !skip;
      for (const d of [device, outsiderDevice]) {
        if (d) await Promise.race([d.end(), sleep(10_000)]);
        d?.kill();
      }
      other?.kill('SIGTERM');
      notices?.stop();
      await practice.close();
      forgetKeys([orgRoom, groupRoom]);
      if (laid) removeCable(namespaces);
    });

    it('shows the other member\'s message and typing, and raises a desktop notification while the window is behind', async (c) => {
      if (skip) return c.skip(skip);
      device = await memberDevice(outsider, 'lab');

      // The member's message reaches the channel's window.
      await pickOrgRoom(driver, t);
      await call('chat_send_message', { roomId: orgRoom, kind: 'text', body: words.hello, attachment: null });
      await until(async () => (await messages())?.some((m) => m.body === words.hello), { what: 'the other member\'s message', attempts: 1200 })
        .catch(async (e) => assert.fail(`${e.message}: ${JSON.stringify(await messages())} node ${JSON.stringify(await device.call('local_sync_status'))} ${JSON.stringify(await device.call('device_key_holds'))} ${JSON.stringify(await device.call('chat_list_messages', { roomId: orgRoom, before: null, limit: 10 }))} window ${JSON.stringify(await practice.invoke('local_sync_status'))} ${JSON.stringify(await practice.invoke('device_key_holds'))}\n${device.log().slice(-3000)}`));
      // Its member shows as connected among the contacts.
      await until(async () => (await driver.execute(PRESENCE, [outsider.name]))[0] === 'chat-dot-online', { what: 'the other member shown online', attempts: 100 })
        .catch(async (e) => assert.fail(`${e.message}: ${JSON.stringify(await driver.execute(PRESENCE, [outsider.name]))} peers ${JSON.stringify(await practice.invoke('local_sync_get_peers'))}`));
      await save('incoming');

      // Typing there shows under the channel's name while it lasts.
      const typing = t('chat.typing.one').replace('{name}', outsider.name);
      await until(async () => {
        await call('chat_typing', { roomId: orgRoom });
        return (await windows()).find((w) => w.id === orgRoom)?.line === typing;
      }, { what: 'the typing notice', attempts: 100, pause: 300 });
      await save('typing');

      // With the channel closed and another application in front, a message raises a desktop notification.
      await until(() => driver.execute(`const b = document.querySelector('section.chat-window[data-room-id="${orgRoom}"] button[aria-label="${t('chat.close')}: ${t('chat.room.orgChannel')}"]'); if (!b) return false; b.click(); return true`), { what: 'the channel closed' });
      other = spawn('xmessage', ['-geometry', '+0+0', 'Other application'], { stdio: 'ignore' });
      const otherId = await until(() => {
        try {
          return execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^xmessage$'], { encoding: 'utf8' }).trim().split('\n').filter(Boolean).at(-1) ?? false;
        } catch {
          return false;
        }
      }, { what: 'the other application\'s window' });
      execFileSync('xdotool', ['windowfocus', '--sync', otherId]);
      await until(async () => !(await driver.execute('return document.hasFocus()')), { what: 'the window behind the other application' });
      await call('chat_send_message', { roomId: orgRoom, kind: 'text', body: words.later, attachment: null });
      const notice = await until(() => notices.shown.find((n) => n.body.includes(words.later)), { what: 'the desktop notification', attempts: 600 })
        .catch((e) => assert.fail(`${e.message}: ${JSON.stringify(notices.shown)}`));
      assert.equal(notice.summary, outsider.name);
      await save('notified');
      other.kill('SIGTERM');
      other = null;
      execFileSync('xdotool', ['windowfocus', '--sync', windowId()]);
    });

    it('sends a group made in "New group" the moment its member shows online to her device within ten seconds, not to a member outside it', async (c) => {
      if (skip) return c.skip(skip);
      assert.ok(device, 'the outside member\'s device from the case before');

      // The dialog filled in while the member's device is still off: her, and the member without a device.
      if (!(await driver.execute('return !!document.querySelector(".chat-panel")'))) {
        await until(() => driver.execute('const b = document.querySelector("button.chat-launcher"); if (!b) return false; b.click(); return true'), { what: 'the launcher' });
      }
      await click(driver, t('chat.newGroup'), '.chat-panel');
      await until(() => driver.execute(DIALOG_OPEN), { what: 'the group dialog' });
      await fill(driver, t('chat.groupName'), words.group, '[role="dialog"]');
      for (const m of [member, absent]) await until(() => driver.execute(TICK, [m.name]), { what: `${m.name} ticked` });
      assert.equal((await driver.execute(PRESENCE, [member.name]))[0], 'chat-dot-offline');
      await save('group-waiting');

      // Her device comes up as a member's window brings it up; the group is made as soon as her contact
      // shows online, before her device's own row can have reached this one.
      const coming = memberDevice(member, 'reception');
      let shownOnline = false;
      const created = (async () => {
        await until(async () => (await driver.execute(PRESENCE, [member.name]))[0] === 'chat-dot-online', { what: `${member.name} shown online`, attempts: 1800 });
        shownOnline = true;
        await click(driver, `${t('chat.createGroup')} (2)`, '[role="dialog"]');
      })();
      outsiderDevice = device;
      device = await coming;
      await created.catch(async (e) => assert.fail(`${e.message}: ${JSON.stringify(await driver.execute(PRESENCE, [member.name]))} peers ${JSON.stringify(await practice.invoke('local_sync_get_peers'))}`));
      assert.ok(shownOnline);
      await until(async () => !(await driver.execute(DIALOG_OPEN)), { what: 'the dialog to close' });
      const made = await until(async () => (await windows()).find((w) => w.title === words.group), { what: 'the group window' });
      groupRoom = made.id;
      await until(() => driver.execute(`const w = document.querySelector('section.chat-window[data-room-id="${groupRoom}"] textarea'); if (!w) return false; w.focus(); return document.activeElement === w`), { what: 'the group composer focused' });
      execFileSync('xdotool', ['type', '--delay', '40', words.groupText]);
      await until(async () => (await driver.execute('return document.activeElement?.value ?? null')) === words.groupText, { what: 'the message typed', attempts: 100 });
      await press('Return');
      await until(async () => (await driver.execute(MESSAGES, [groupRoom]))?.some((m) => m.body === words.groupText), { what: 'the message in the group' });
      const sentAt = Date.now();

      // On the member's device within ten seconds: the group in her list, the message readable.
      const arrived = await until(async () => {
        const rooms = await call('chat_list_rooms');
        const listed = rooms.find((s) => s.room.id === groupRoom);
        if (!listed) return null;
        const page = await call('chat_list_messages', { roomId: groupRoom, before: null, limit: 10 });
        return page.some((m) => m.body === words.groupText && !m.body_unavailable) ? { listed, page } : null;
      }, { what: 'the group and its message on the member\'s device', attempts: 200 })
        .catch(async (e) => assert.fail(`${e.message}: ${JSON.stringify(await device.call('chat_list_rooms'))}\n${device.log().slice(-3000)}`));
      const took = Date.now() - sentAt;
      assert.ok(took <= 10_000, `the group took ${took} ms to reach the member's device`);
      assert.equal(arrived.listed.room.title, words.group);
      assert.equal(arrived.listed.room.kind, 'group');

      // Nothing of it on the device of the member outside the group.
      const outside = await callOn(outsiderDevice, 'chat_list_rooms');
      assert.ok(!outside.some((s) => s.room.id === groupRoom), JSON.stringify(outside));
      const refused = await outsiderDevice.call('chat_list_messages', { roomId: groupRoom, before: null, limit: 10 });
      assert.ok('error' in refused, JSON.stringify(refused));

      // The window names the member it could not reach: the one without a device, not the one with.
      await until(async () => (await driver.execute(UNREACHED, [groupRoom])) === unreachedText(t, lang, [absent.name]), { what: 'the member without a device named', attempts: 100 })
        .catch(async (e) => assert.fail(`${e.message}: ${await driver.execute(UNREACHED, [groupRoom])}`));
      await save('group-reached');
    });
  });
}

// The clinic's channel opened from the contacts panel.
async function pickOrgRoom(driver, t) {
  if (!(await driver.execute('return !!document.querySelector(".chat-panel")'))) {
    await until(() => driver.execute('const b = document.querySelector("button.chat-launcher"); if (!b) return false; b.click(); return true'), { what: 'the launcher' });
  }
  await until(() => driver.execute(`const b = [...document.querySelectorAll('.chat-panel .chat-room-item')].find((x) => x.querySelector('.chat-room-name')?.textContent === arguments[0]); if (!b) return false; b.click(); return true`, [t('chat.room.orgChannel')]), { what: 'the clinic channel in the panel' });
  await until(async () => (await driver.execute(WINDOWS)).some((w) => w.title === t('chat.room.orgChannel')), { what: 'the channel window' });
}

journey('en');
journey('es');
lanJourney('en');
lanJourney('es');
