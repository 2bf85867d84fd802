// Documents in the real window: a PDF and an image are filed for a patient (sent as the page sends
// a picked file: its base64 text), the documents page lists both with their categories and patient,
// the PDF's bytes come back unchanged, the image is deleted from its card, and after the program
// exits the encrypted attachment store holds the PDF's bytes only. In English and in Spanish; in
// Spanish no English text is left on the page.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { until } from './webdriver.mjs';
import {
  catalogue,
  click,
  englishLeft,
  GO,
  headingShown,
  INVOKE,
  journeyPractice,
  queryDatabase,
  screenshot,
} from './app.mjs';

const CARDS = `return [...document.querySelectorAll('.document-card')].map((c) => c.textContent)`;
const CLICK_LABELLED = `
  const b = [...document.querySelectorAll('button')].find((x) => x.getAttribute('aria-label') === arguments[0] && !x.disabled);
  if (!b) return false;
  b.click();
  return true;
`;

// A small but real PDF and PNG.
const PDF = Buffer.from('%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj 2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n');
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
  'base64',
);
const sha256 = (b) => createHash('sha256').update(b).digest('hex');

function journey(lang) {
describe(`documents filed, listed, read back and deleted (${lang})`, () => {
  const t = (key) => catalogue(lang)[key];
  const app = journeyPractice({ name: 'documents', lang });
  let driver;
  let patientId;
  const ids = {};

  const invoke = async (cmd, args) => {
    const r = await driver.executeAsync(INVOKE, [cmd, args]);
    assert.ok(!r.err, `${cmd}: ${r.err}`);
    return r.ok;
  };

  before(async () => {
    driver = await app.start({ email: `documents.${lang}@clinic.test`, practiceName: 'Clínica Norte' });
    patientId = (await invoke('create_patient', { input: { first_name: 'Lucía', last_name: 'Paredes', gender: 'female', date_of_birth: '2024-01-15' } })).id;
  });

  after(() => app.close());

  it('files a PDF and an image for the patient and lists them with their categories', async () => {
    for (const [name, bytes, category] of [['lab results.pdf', PDF, 'lab_results'], ['x-ray.png', PNG, 'imaging']]) {
      const doc = await invoke('upload_document', {
        input: { patient_id: patientId, record_id: null, appointment_id: null, original_filename: name, file_data: bytes.toString('base64'), mime_type: null, category, description: null },
      });
      assert.equal(doc.file_size, bytes.length);
      assert.equal(doc.sha256, sha256(bytes));
      ids[name] = doc;
    }
    assert.equal(ids['lab results.pdf'].file_type, 'pdf');
    assert.equal(ids['x-ray.png'].file_type, 'image');

    await driver.execute(GO, ['/documents']);
    await headingShown(driver, t('documents.title'));
    // The patients' names are read after the cards, so a busy machine may show "Loading..." first.
    const cards = await until(async () => {
      const shown = await driver.execute(CARDS);
      return shown.length === 2 && shown.some((c) => c.includes('Lucía Paredes')) ? shown : null;
    }, { what: 'both documents on the page with their patient' }).catch(async (e) => {
      throw new Error(`${e.message}: ${JSON.stringify(await driver.execute(CARDS))}`);
    });
    const pdf = cards.find((c) => c.includes('lab results.pdf'));
    const png = cards.find((c) => c.includes('x-ray.png'));
    assert.ok(pdf?.includes(t('documents.labResults')) && pdf.includes('Lucía Paredes'), pdf);
    assert.ok(png?.includes(t('documents.imagingXray')), png);
    await screenshot(driver, `documents-${lang}-list.png`);
    if (lang === 'es') assert.deepEqual(await englishLeft(driver), [], 'English text on the documents page');

    // The upload dialog, as it opens before a file is picked.
    await click(driver, t('documents.addDocument'), '.page-header');
    await until(() => driver.execute('return !!document.querySelector(\'[role="dialog"]\')'), { what: 'the upload dialog' });
    await screenshot(driver, `documents-${lang}-upload.png`);
    if (lang === 'es') assert.deepEqual(await englishLeft(driver), [], 'English text in the upload dialog');
    await click(driver, t('common.cancel'), '[role="dialog"]');
    await until(async () => !(await driver.execute('return !!document.querySelector(\'[role="dialog"]\')')), { what: 'the upload dialog to close' });
  });

  it('reads the PDF back byte for byte', async () => {
    const bytes = await invoke('get_document_data', { id: ids['lab results.pdf'].id });
    assert.equal(sha256(Buffer.from(bytes)), sha256(PDF));
  });

  it('deletes the image from its card', async () => {
    await until(() => driver.execute(CLICK_LABELLED, [`${t('common.delete')} x-ray.png`]), { what: 'the delete button of the image' });
    await click(driver, t('common.delete'), '[role="alertdialog"]');
    await until(async () => (await driver.execute(CARDS)).length === 1, { what: 'the image gone from the page' });
    assert.ok((await driver.execute(CARDS))[0].includes('lab results.pdf'));
  });

  it('leaves only the PDF bytes in the encrypted store after exit', async () => {
    await driver.stop();
    driver = null;
    const dataDir = path.join(app.tmp, 'data', 'com.talmerin.kalvoro');
    assert.ok(readdirSync(dataDir).includes('attachments.db'), readdirSync(dataDir).join(', '));
    const store = path.join(dataDir, 'attachments.db');
    assert.deepEqual(queryDatabase(app.env, store, 'SELECT sha256, byte_size FROM attachments ORDER BY sha256'), [[sha256(PDF), PDF.length]]);
    assert.deepEqual(queryDatabase(app.env, store, 'SELECT COUNT(*) FROM attachments WHERE id = ?', ids['x-ray.png'].attachment_id), [[0]]);
  });
});
}

journey('en');
journey('es');
