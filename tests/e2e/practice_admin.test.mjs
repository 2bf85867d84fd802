// Practice administration in the real window, in English and in Spanish: the owner edits the
// practice branding and the invoice defaults, adds a member of staff and gives the member's
// position a restricted access role; after the program starts again all of it is still there.
// Every screen is saved and checked for accessibility; in Spanish no English text is left on them.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { until } from './webdriver.mjs';
import {
  catalogue,
  click,
  englishLeft,
  FILL,
  fill,
  headingShown,
  INVOKE,
  journeyPractice,
  screenshot,
  VISIBLE_TEXTS,
} from './app.mjs';

// The value of the field a label names.
const VALUE_OF = `
  const [label] = arguments;
  const named = [...document.querySelectorAll('label')].find((l) => l.textContent.replace(/\\s*\\*$/, '').trim() === label);
  const el = named && (named.querySelector('input,textarea,select') || (named.htmlFor && document.getElementById(named.htmlFor)));
  return el ? el.value : null;
`;

// Ticks the check box whose label text is given, inside the dialog.
const TICK = `
  const [label] = arguments;
  const l = [...document.querySelectorAll('[role="dialog"] label')].find((x) => x.textContent.trim() === label);
  const box = l && (l.querySelector('input[type="checkbox"]') || (l.htmlFor && document.getElementById(l.htmlFor)));
  if (!box) return false;
  if (!box.checked) box.click();
  return box.checked;
`;

const ROWS = `return [...document.querySelectorAll('.organizations-page tbody tr')].map((r) => r.textContent)`;
const ROLES = `return [...document.querySelectorAll('.roles-list-item')].map((r) => r.textContent)`;

const dialogGone = (driver) => until(async () => !(await driver.execute('return !!document.querySelector(\'[role="dialog"]\')')), { what: 'the dialog to close' });

function journey(lang) {
  const t = (key) => catalogue(lang)[key];
  describe(`practice administration (${lang})`, () => {
    const app = journeyPractice({ name: 'admin', lang });
    let driver;

    const save = async (name) => {
      await screenshot(driver, `admin-${lang}-${name}.png`);
      if (lang === 'es') assert.deepEqual(await englishLeft(driver), [], `English text on the ${name} screen`);
    };
    const go = app.go;
    const shows = (text) => until(async () => (await driver.execute(VISIBLE_TEXTS)).includes(text), { what: `"${text}" on the screen` });
    const valueIs = (label, value) => until(async () => (await driver.execute(VALUE_OF, [label])) === value, { what: `"${value}" in "${label}"` });

    before(async () => {
      driver = await app.start({ email: `admin.${lang}@clinic.test`, practiceName: 'Clínica Norte' });
    });

    after(() => app.close());

    it('edits the practice branding and the invoice defaults', async () => {
      await go('/settings?tab=branding');
      await headingShown(driver, t('branding.practiceInfo'));
      await valueIs(t('branding.practiceName'), 'Clínica Norte');
      await fill(driver, t('branding.tagline'), 'Cuidamos tu sonrisa');
      await fill(driver, t('branding.phone'), '222 555 0101');
      await click(driver, 'Medical Teal');
      await shows(t('branding.livePreview'));
      await save('branding');
      await click(driver, t('branding.saveChanges'));
      await shows(t('branding.saveSuccess'));

      await click(driver, t('settings.billing'), '.settings-tabs');
      await headingShown(driver, t('branding.invoiceDefaultsTitle'));
      await fill(driver, t('branding.defaultTaxName'), 'IVA');
      await fill(driver, t('branding.defaultTaxRate'), '16');
      await until(() => driver.execute(FILL, [t('branding.defaultCurrency'), 'MXN']), { what: 'the currency' });
      await fill(driver, t('branding.invoiceFooter'), 'Pago a 30 días');
      await save('invoicing');
      await click(driver, t('branding.saveChanges'));
      await until(async () => {
        const b = await driver.executeAsync(INVOKE, ['get_branding', {}]);
        return b.ok?.default_tax_name === 'IVA' && b.ok?.default_tax_rate === 16;
      }, { what: 'the invoice defaults stored' });
    });

    it('adds a member of staff whose position has a restricted access role', async () => {
      await go('/organizations');
      await headingShown(driver, t('organization.title'));
      await click(driver, t('settings.createRole'));
      await headingShown(driver, t('settings.createRole'));
      await fill(driver, t('settings.roleName'), 'receptionist', '[role="dialog"]');
      assert.equal(await until(() => driver.execute(TICK, [t('permissions.patients:view')]), { what: 'a permission' }), true);
      await until(() => driver.execute(TICK, [t('permissions.appointments:view')]), { what: 'a permission' });
      await save('role-editor');
      await click(driver, t('common.save'), '[role="dialog"]');
      await dialogGone(driver);
      await until(async () => (await driver.execute(ROLES)).some((r) => r.includes(t('staff.roleReceptionist'))), { what: 'the new role in the list' });

      await click(driver, t('organization.addPerson'), '.page-header');
      await headingShown(driver, t('organization.addPerson'));
      await fill(driver, t('staff.firstName'), 'Marta', '[role="dialog"]');
      await fill(driver, t('staff.lastName'), 'Gómez', '[role="dialog"]');
      await fill(driver, t('staff.email'), 'marta@clinic.test', '[role="dialog"]');
      await until(() => driver.execute(FILL, [t('organization.position'), 'receptionist', '[role="dialog"]']), { what: 'the position' });
      await save('person-editor');
      await click(driver, t('common.save'), '[role="dialog"]');
      await dialogGone(driver);
      await until(async () => (await driver.execute(ROWS)).some((r) => r.includes('Marta Gómez')), { what: 'the new person in the roster' });
      await save('organizations');
    });

    it('shows the branding, the invoice defaults and the new member after a restart', async () => {
      driver = await app.restart();
      await headingShown(driver, t('nav.dashboard'));
      await go('/settings?tab=branding');
      await headingShown(driver, t('branding.practiceInfo'));
      await valueIs(t('branding.tagline'), 'Cuidamos tu sonrisa');
      await valueIs(t('branding.phone'), '222 555 0101');
      await valueIs(t('branding.primaryColor'), '#0d9488');
      await click(driver, t('settings.billing'), '.settings-tabs');
      await valueIs(t('branding.defaultTaxName'), 'IVA');
      await valueIs(t('branding.defaultTaxRate'), '16');
      await valueIs(t('branding.defaultCurrency'), 'MXN');
      await valueIs(t('branding.invoiceFooter'), 'Pago a 30 días');

      await go('/organizations');
      await headingShown(driver, t('organization.title'));
      await until(async () => (await driver.execute(ROWS)).some((r) => r.includes('Marta Gómez') && r.includes(t('staff.roleReceptionist'))), {
        what: 'the member with the position after the restart',
      });
      await until(async () => (await driver.execute(ROLES)).some((r) => r.includes(t('staff.roleReceptionist')) && r.includes('2')), { what: 'the role after the restart' });
      await save('organizations-after-restart');

      const staff = await driver.executeAsync(INVOKE, ['get_staff_members', {}]);
      assert.deepEqual(staff.ok.map((s) => [s.first_name, s.last_name, s.email, s.role, s.is_active]), [['Marta', 'Gómez', 'marta@clinic.test', 'receptionist', 1]]);
    });
  });
}

journey('en');
journey('es');
