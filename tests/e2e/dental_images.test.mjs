// Dental imaging, recalls, lab cases and the reminder worklist in the real window: two radiographs
// are imported from the practice's acquisition folder and opened in the viewer (zoomed, contrast
// raised, a distance measured), a recall is scheduled with a due date already passed, a lab case is
// created and moved along, the reminders page lists the recall and it is marked reminded; after the
// program starts again everything is still there. Every saved screen is checked for accessibility,
// and in Spanish no English text is left on them.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { deflateSync } from 'node:zlib';

import { until } from './webdriver.mjs';
import {
  catalogue,
  changeDatabase,
  click,
  englishLeft,
  GO,
  headingShown,
  INVOKE,
  journeyPractice,
  screenshot,
  VISIBLE_TEXTS,
} from './app.mjs';

// Sets the control with this accessible name as typing or choosing would.
const SET_NAMED = `
  const [name, value, scope] = arguments;
  const root = (scope && document.querySelector(scope)) || document;
  const el = [...root.querySelectorAll('input,select')].find((x) => x.getAttribute('aria-label') === name);
  if (!el) return false;
  const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
  if (el instanceof HTMLSelectElement && el.value !== String(value)) return false;
  el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
  return true;
`;

// Sets the slider whose label reads `label` inside the viewer.
const SET_SLIDER = `
  const [label, value] = arguments;
  const l = [...document.querySelectorAll('.radiograph-viewer label')].find((x) => x.textContent.trim() === label);
  const el = l && l.querySelector('input');
  if (!el) return false;
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, String(value));
  el.dispatchEvent(new Event('input', { bubbles: true }));
  return true;
`;

// Clicks the enabled button with this accessible name (aria-label or text).
const CLICK_NAMED = `
  const [name, scope] = arguments;
  const root = (scope && document.querySelector(scope)) || document;
  const b = [...root.querySelectorAll('button')].find((x) => (x.getAttribute('aria-label') || x.textContent.trim()) === name && !x.disabled);
  if (!b) return false;
  b.click();
  return true;
`;

// Clicks the measuring layer at a fraction of its box.
const CLICK_LAYER = `
  const [fx, fy] = arguments;
  const svg = document.querySelector('.viewer-layer');
  if (!svg) return false;
  const box = svg.getBoundingClientRect();
  svg.dispatchEvent(new MouseEvent('click', { bubbles: true, clientX: box.left + box.width * fx, clientY: box.top + box.height * fy }));
  return true;
`;

const TICK_ALL_FILES = `
  const boxes = [...document.querySelectorAll('.acq-files input[type=checkbox]')];
  for (const b of boxes) if (!b.checked) b.click();
  return boxes.length;
`;

const TILES = `return [...document.querySelectorAll('.imaging-tile')].map((t) => t.textContent)`;
const LAB_STATUS = `return [...document.querySelectorAll('.lab-recall-section select')].filter((s) => s.getAttribute('aria-label')?.startsWith(arguments[0])).map((s) => s.value)`;
const VIEWER_IMAGE = `const img = document.querySelector('.radiograph-viewer img'); return img && img.complete && img.naturalWidth > 0 ? { w: img.naturalWidth, filter: img.style.filter, transform: img.parentElement.style.transform } : null`;

// A PNG of a grey gradient with a bright square, as a sensor might write it.
function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}
function radiograph(width, height, seed) {
  const raw = Buffer.alloc((width + 1) * height);
  for (let y = 0; y < height; y++) {
    raw[y * (width + 1)] = 0;
    for (let x = 0; x < width; x++) {
      const square = x > width / 3 && x < width / 2 && y > height / 3 && y < height / 2;
      raw[y * (width + 1) + 1 + x] = square ? 240 : (x * 200) / width + ((y + seed) % 40);
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 0; // greyscale
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

const pad = (n) => String(n).padStart(2, '0');
function yesterday() {
  const d = new Date();
  d.setDate(d.getDate() - 1);
  return { iso: `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`, d };
}

function journey(lang) {
  describe(`dental images, recalls, lab cases and reminders (${lang})`, () => {
    const t = (key) => catalogue(lang)[key];
    const practice = journeyPractice({ name: 'dental-images', lang });
    const { tmp } = practice;
    const folder = path.join(tmp, 'sensor');
    let driver;
    let patientId;

    const go = (address) => driver.execute(GO, [address]);
    const texts = () => driver.execute(VISIBLE_TEXTS);
    // Saves the screen with `section` scrolled to the top of the window.
    const save = async (name, section) => {
      if (section) await driver.execute('document.querySelector(arguments[0])?.scrollIntoView({ block: "start" }); return true;', [section]);
      await screenshot(driver, `dental-images-${lang}-${name}.png`);
      if (lang === 'es') {
        // Tooth numbers and the letters of primary teeth read the same in every language.
        const left = (await englishLeft(driver)).filter((x) => !/^[A-T]$/.test(x));
        assert.deepEqual(left, [], `English text on the ${name} screen`);
      }
    };
    const openChart = async () => {
      await go(`/odontogram?patient=${patientId}`);
      await headingShown(driver, t('nav.odontogram'));
      await headingShown(driver, t('dental.imaging'));
    };

    before(async () => {
      mkdirSync(folder);
      writeFileSync(path.join(folder, 'bw-right.png'), radiograph(1200, 900, 3));
      writeFileSync(path.join(folder, 'pa-36.png'), radiograph(900, 1200, 17));
      driver = await practice.start({ email: `films.${lang}@clinic.test`, practiceName: 'Clínica Dental Norte' });
      const made = await driver.executeAsync(INVOKE, ['create_patient', { input: { first_name: 'Marta', last_name: 'Ibáñez', gender: 'female', date_of_birth: '1984-03-09', phone: '+52 (55) 1234-5678' } }]);
      assert.ok(made.ok, JSON.stringify(made));
      patientId = made.ok.id;
      // Every file command may read inside the acquisition folder, so the page can set only a folder the
      // folder dialog returned; one named without the dialog (or the disk's root) is refused.
      for (const named of [folder, '/']) {
        const refused = await driver.executeAsync(INVOKE, ['save_branding', { branding: { acquisition_folder: named } }]);
        assert.ok(refused.err, JSON.stringify(refused));
      }
      // The workstation's folder as the dialog would have stored it; the page reads it when it starts.
      driver = await practice.restart({
        whileStopped: () => changeDatabase(practice.env, path.join(tmp, 'data', 'com.talmerin.kalvoro', 'personal.db'),
          'UPDATE branding SET acquisition_folder = ? RETURNING id', folder),
      });
      await headingShown(driver, t('nav.dashboard'));
    });

    after(() => practice.close());

    it('imports two radiographs from the acquisition folder', async () => {
      await openChart();
      await save('imaging-empty', '.imaging-section');
      await driver.execute(SET_NAMED, [t('dental.imageType'), 'bitewing']);
      await driver.execute(SET_NAMED, [t('dental.imageTeeth'), '16 46']);
      await click(driver, t('dental.acq.import'));
      await until(async () => (await driver.execute(TICK_ALL_FILES)) === 2, { what: 'the two files listed' });
      await until(async () => (await texts()).includes(`${t('dental.acq.importSelected')} (2)`), { what: 'two files chosen' });
      await save('acquisition-panel');
      await click(driver, `${t('dental.acq.importSelected')} (2)`);
      await until(async () => (await texts()).includes(t('dental.acq.imported').replace('{n}', '2')), { what: 'the import to finish' });
      await click(driver, t('dental.acq.close'));
      await until(async () => (await driver.execute(TILES)).length === 2, { what: 'two images in the gallery' });
      await save('gallery', '.imaging-section');

      // Filed once each in the attachment store, both as bitewings of the teeth typed.
      const images = await driver.executeAsync(INVOKE, ['get_dental_images', { patientId }]);
      assert.deepEqual(images.ok.map((i) => [i.image_type, i.tooth_fdi_list, i.is_diagnostic, i.mime_type, i.thumbnail_b64.length > 0]).sort(), [
        ['bitewing', '16 46', 1, 'image/png', true],
        ['bitewing', '16 46', 1, 'image/png', true],
      ]);
      assert.notEqual(images.ok[0].sha256, images.ok[1].sha256);

      // The mount places the bitewing in its position.
      await click(driver, t('dental.mount.view'));
      await until(() => driver.execute('return document.querySelectorAll(".mount-slot[data-slot=bwRightMolar] .mount-film").length === 1'), { what: 'the film in its mount position' });
      assert.equal((await driver.execute(TILES)).length, 0, 'the gallery gives way to the mount');
      await save('mount', '.imaging-section');
      await click(driver, t('dental.mount.gallery'));
    });

    it('opens a radiograph in the viewer, zooms, raises the contrast and measures', async () => {
      await until(() => driver.execute('const b = document.querySelector(".imaging-open"); if (!b) return false; b.click(); return true;'), { what: 'a gallery tile' });
      await until(() => driver.execute(VIEWER_IMAGE), { what: 'the original in the viewer' });
      for (let i = 0; i < 2; i++) assert.ok(await driver.execute(CLICK_NAMED, [t('dental.viewer.zoomIn'), '.radiograph-viewer']));
      assert.ok(await driver.execute(SET_SLIDER, [t('dental.viewer.contrast'), 160]));
      await until(async () => (await driver.execute(VIEWER_IMAGE))?.filter.includes('contrast(160%)'), { what: 'the contrast raised' });
      const shown = await driver.execute(VIEWER_IMAGE);
      assert.ok(shown.transform.includes('scale(1.5)'), shown.transform);
      assert.ok((await texts()).includes('150%'));
      await save('viewer');

      assert.ok(await driver.execute(CLICK_NAMED, [t('dental.viewer.measure'), '.radiograph-viewer']));
      assert.ok(await driver.execute(CLICK_LAYER, [0.25, 0.5]));
      assert.ok(await driver.execute(CLICK_LAYER, [0.75, 0.5]));
      // Half the film's width, whatever the zoom: 600 of 1200 (or 450 of 900) pixels, give or take
      // the whole screen pixel a click lands on.
      const length = await until(async () => (await texts()).find((x) => x.startsWith(`${t('dental.viewer.length')}: `) && x.endsWith(t('dental.viewer.pixels'))), { what: 'the measured length' });
      const px = Number(length.split(': ')[1].split(' ')[0]);
      assert.ok([600, 450].some((half) => Math.abs(px - half) <= 2), length);
      await save('viewer-measure');
      assert.ok(await driver.execute(CLICK_NAMED, [t('dental.viewer.close'), '.radiograph-viewer']));
      await until(async () => !(await driver.execute('return !!document.querySelector(".radiograph-viewer")')), { what: 'the viewer to close' });
    });

    it('schedules a recall, creates a lab case and moves it along', async () => {
      const due = yesterday();
      const typed = lang === 'es' ? `${pad(due.d.getDate())}/${pad(due.d.getMonth() + 1)}/${due.d.getFullYear()}` : `${pad(due.d.getMonth() + 1)}/${pad(due.d.getDate())}/${due.d.getFullYear()}`;
      assert.ok(await driver.execute(SET_NAMED, [t('dental.nextDue'), typed, '.lab-recall-section']));
      const recallForm = '.lab-recall-section';
      await click(driver, t('dental.addProcedure'), '.lab-recall-section .lab-recall-panel:last-child');
      await until(async () => (await driver.executeAsync(INVOKE, ['get_patient_recare', { patientId }])).ok?.length === 1, { what: 'the recall saved' });
      const recalls = await driver.executeAsync(INVOKE, ['get_patient_recare', { patientId }]);
      assert.deepEqual(recalls.ok.map((r) => [r.recare_type, r.interval_months, r.next_due_at, r.is_active]), [['hygiene', 6, due.iso, 1]]);

      assert.ok(await driver.execute(SET_NAMED, [t('dental.caseType'), 'bridge', recallForm]));
      assert.ok(await driver.execute(SET_NAMED, [t('dental.labVendor'), 'Laboratorio Sonrisa', recallForm]));
      await click(driver, t('dental.addProcedure'), '.lab-recall-section .lab-recall-panel:first-child');
      await until(async () => (await driver.execute(LAB_STATUS, [t('dental.labCases')])).length === 1, { what: 'the lab case listed' });
      assert.deepEqual(await driver.execute(LAB_STATUS, [t('dental.labCases')]), ['sent']);
      assert.ok(await driver.execute(SET_NAMED, [`${t('dental.labCases')} ${t('dental.caseType.bridge')}`, 'in_lab', recallForm]));
      await until(async () => (await driver.executeAsync(INVOKE, ['get_lab_cases', { patientId }])).ok?.[0]?.status === 'in_lab', { what: 'the status stored' });
      const cases = await driver.executeAsync(INVOKE, ['get_lab_cases', { patientId }]);
      assert.deepEqual(cases.ok.map((c) => [c.case_type, c.lab_vendor, c.status]), [['bridge', 'Laboratorio Sonrisa', 'in_lab']]);
      await save('lab-recall', '.lab-recall-section');
    });

    it('lists the due recall on the reminders page and marks it reminded', async () => {
      await go('/reminders');
      await headingShown(driver, t('reminders.title'));
      await until(async () => (await texts()).includes('Marta Ibáñez'), { what: 'the recall on the worklist' });
      const shownTexts = await texts();
      assert.ok(shownTexts.includes(t('reminders.kindRecare')));
      assert.ok(shownTexts.includes('+52 (55) 1234-5678'));
      await save('reminders');
      await click(driver, t('reminders.markReminded'), '.reminders-list');
      await until(async () => (await texts()).includes(t('reminders.reminded')), { what: 'the reminded badge' });
      assert.ok(!(await texts()).includes(t('reminders.markReminded')));
      await save('reminders-marked');
    });

    it('keeps everything after the program starts again', async () => {
      driver = await practice.restart();
      await headingShown(driver, t('nav.dashboard'));
      await openChart();
      await until(async () => (await driver.execute(TILES)).length === 2, { what: 'the two images after the restart' });
      await until(async () => (await driver.execute(LAB_STATUS, [t('dental.labCases')]))[0] === 'in_lab', { what: 'the lab case after the restart' });
      const original = await driver.executeAsync(INVOKE, ['get_dental_images', { patientId }]);
      const bytes = await driver.executeAsync(INVOKE, ['get_dental_image_original', { attachmentId: original.ok[0].attachment_id }]);
      assert.ok(typeof bytes.ok === 'string' && Buffer.from(bytes.ok, 'base64').subarray(1, 4).toString() === 'PNG');
      await save('after-restart', '.imaging-section');
      await go('/reminders');
      await headingShown(driver, t('reminders.title'));
      await until(async () => (await texts()).includes(t('reminders.reminded')), { what: 'the reminded mark after the restart' });
    });
  });
}

journey('en');
journey('es');
