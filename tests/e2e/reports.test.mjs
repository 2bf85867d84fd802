// The dashboard, the reports page and the audit trail in the real window, in English and Spanish:
// a new practice loads the sample data, the dashboard shows its key figures and the trends chart,
// the reports page exports its overview as a CSV file through the save dialog (answered from the X
// server with xdotool) and the file reads back with the figures the system reports for the same
// range, the settings' audit trail lists the sample data's changes, and the dental tab gives a charted
// patient's DMFT index. Every screen is saved and checked for accessibility.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { until } from './webdriver.mjs';
import {
  catalogue,
  click,
  GO,
  headingShown,
  INVOKE,
  journeyPractice,
  screenshot,
  VISIBLE_TEXTS,
} from './app.mjs';

const pad = (n) => String(n).padStart(2, '0');
const isoDay = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

function journey(lang) {
  const t = (key) => catalogue(lang)[key];
  describe(`dashboard, reports and the audit trail (${lang})`, () => {
    // The program runs in English in both journeys; only the member's language differs.
    const practice = journeyPractice({ name: 'reports', lang, env: { LANG: 'en_US.UTF-8' } });
    const { tmp } = practice;
    let driver;
    let eva;
    const texts = () => driver.execute(VISIBLE_TEXTS);
    const shows = (text, what) => until(async () => (await texts()).some((x) => x.includes(text)), { what });
    const invoke = async (cmd, args) => {
      const r = await driver.executeAsync(INVOKE, [cmd, args]);
      assert.ok(r.ok !== undefined, JSON.stringify(r));
      return r.ok;
    };

    before(async () => {
      driver = await practice.start({ practiceName: lang === 'en' ? 'North Clinic' : 'Clínica Norte' });
      await invoke('create_sample_data', {});
      // A change made through the write path leaves an audit row.
      eva = await invoke('create_patient', { input: { first_name: 'Eva', last_name: lang === 'en' ? 'Moon' : 'Luna' } });
      // Booked for today, so today's schedule has a known row.
      await invoke('create_appointment', {
        input: { patient_id: eva.id, date: isoDay(new Date()), start_time: '23:30', end_time: '23:45', appointment_type: 'consultation' },
      });
    });

    after(() => practice.close());

    it('shows the sample practice on the dashboard with its cards and charts', async () => {
      const stats = await invoke('get_dashboard_stats', {});
      assert.ok(stats.total_patients > 0, JSON.stringify(stats));
      await driver.execute(GO, ['/reports']);
      await driver.execute(GO, ['/']);
      await headingShown(driver, t('nav.dashboard'));
      await until(() => driver.execute('return !!document.querySelector(\'[data-kpi="totalPatients"]\')'), { what: 'the key figures' });
      // The sample data arrived after the dashboard first loaded: the member refreshes it.
      await click(driver, t('dashboard.refresh'), '.page-header');
      const total = await until(
        () => driver.execute('const v = document.querySelector(\'[data-kpi="totalPatients"] .kpi-value\'); return v && v.textContent !== "0" ? v.textContent : false'),
        { what: 'the patient count' },
      ).catch(async (e) => {
        throw new Error(`${e.message}; the page shows ${JSON.stringify(await texts())}`);
      });
      assert.equal(total, String(stats.total_patients));
      assert.ok(await driver.execute(`return !!document.querySelector('[data-board="monthlyTrends"] svg[role="img"]')`), 'the monthly trends chart');
      const rows = await driver.execute(`return document.querySelectorAll('[data-testid="monthly-trends-table"] tbody tr').length`);
      assert.equal(rows, 6);
      await shows(t('dashboard.financialInsights'), 'the financial insights');
      await shows(t('dashboard.serviceCapacity'), 'the service capacity');
      const schedule = await until(
        () => driver.execute(`const b = document.querySelector('[data-board="todaysSchedule"]'); return b && b.textContent.includes('Eva') ? b.textContent : false`),
        { what: "today's schedule" },
      );
      assert.match(schedule, new RegExp(`11:30 ${t('time.pm')}.*Eva ${lang === 'en' ? 'Moon' : 'Luna'}`));
      // Nothing in the sample practice waits for this member's acceptance.
      await shows(t('dashboard.pendingAssignmentsNone'), 'the board of assignments awaiting acceptance');
      await screenshot(driver, `reports-dashboard-${lang}.png`);
    });

    it('exports the reports overview as a CSV that reads back with the figures of the range', async () => {
      await driver.execute(GO, ['/reports']);
      await headingShown(driver, t('reports.title'));
      await shows(t('reports.totalBilled'), 'the overview cards');
      await screenshot(driver, `reports-overview-${lang}.png`);
      await click(driver, t('reports.revenue'), '.reports-page .settings-tabs');
      await until(() => driver.execute(`return !!document.querySelector('[data-testid="revenue-table"]')`), { what: 'the revenue table' });
      await screenshot(driver, `reports-revenue-${lang}.png`);
      await click(driver, t('reports.overview'), '.reports-page .settings-tabs');
      await shows(t('reports.totalBilled'), 'the overview again');

      const file = path.join(tmp, `overview-${lang}.csv`);
      await driver.execute(`document.querySelector('[data-testid="export-csv"]').click(); return true`);
      await practice.saveAs(file);
      await until(() => existsSync(file) && readFileSync(file, 'utf8').includes(t('reports.csv.period')), { what: 'the CSV file', attempts: 200 });
      await shows(t('reports.exportSuccess'), 'the export toast');

      const now = new Date();
      const start = isoDay(new Date(now.getFullYear(), now.getMonth(), 1));
      const end = isoDay(now);
      const summary = await invoke('get_report_summary', { dateFrom: start, dateTo: end });
      const lines = readFileSync(file, 'utf8').split('\n');
      assert.equal(lines[0], `${t('reports.csv.metric')},${t('reports.csv.currency')},${t('reports.csv.value')}`);
      assert.ok(lines.includes(`${t('reports.csv.totalAppointments')},,${summary.appointments}`), lines.join('\n'));
      assert.ok(lines.includes(`${t('reports.csv.appointmentsCompleted')},,${summary.completed}`), lines.join('\n'));
      assert.ok(lines.includes(`${t('reports.csv.newPatients')},,${summary.new_patients}`), lines.join('\n'));
      assert.equal(lines.at(-2), `${t('reports.csv.period')},"${t('reports.csv.range').replace('{start}', start).replace('{end}', end)}"`);
      assert.equal(lines.at(-1), '');
    });

    it('lists the changes in the audit trail', async () => {
      await driver.execute(GO, ['/settings?tab=logs']);
      await headingShown(driver, t('audit.title'));
      await until(() => driver.execute(`return document.querySelectorAll('[data-testid="audit-trail"] tbody tr').length > 0`), { what: 'audit entries' });
      await screenshot(driver, `reports-audit-${lang}.png`);
      // One record's history: the first entry that names a record opens it in a dialog.
      await driver.execute(`document.querySelector('[data-testid="audit-trail"] tbody tr button').click(); return true`);
      const count = await until(
        () => driver.execute(`const d = document.querySelector('[data-testid="record-history"]'); return d && d.querySelectorAll('tbody tr').length > 0 ? d.querySelectorAll('tbody tr').length : false`),
        { what: 'the record history' },
      );
      const one = t('audit.historyCountOne').replace('{count}', '1');
      const many = t('audit.historyCount').replace('{count}', String(count));
      await shows(count === 1 ? one : many, 'the number of changes');
      await screenshot(driver, `reports-audit-history-${lang}.png`);
      await click(driver, t('common.close'), '[role="dialog"]');
      await until(() => driver.execute(`return !document.querySelector('[data-testid="record-history"]')`), { what: 'the dialog closed' });
    });

    it("shows a chosen patient's DMFT on the dental tab", async () => {
      await invoke('save_practice_profile', { specialties: ['dental'] });
      // A member's own specialties stand in for the practice's.
      for (const row of await invoke('list_member_specialties', {})) {
        const own = JSON.parse(row.specialties || '[]');
        await invoke('set_member_specialty', { userId: row.user_id, specialties: [...new Set([...own, 'dental'])] });
      }
      // Decayed 16; filled 17 and 11; missing 26; 36 lost for another reason and the primary 55 left out.
      for (const [tooth, code, surface, indication] of [
        [16, 'caries', 'O', null],
        [17, 'filling', 'M', null],
        [11, 'crown', null, null],
        [26, 'missing', null, null],
        [36, 'extract', null, 'other'],
        [55, 'caries', 'O', null],
      ]) {
        await invoke('set_dental_condition', { input: { patient_id: eva.id, tooth_fdi: tooth, condition_code: code, surface, indication } });
      }
      // The practice's specialties are read when the program starts.
      driver = await practice.restart();
      await headingShown(driver, t('nav.dashboard'));
      await driver.execute(GO, ['/reports']);
      await headingShown(driver, t('reports.title'));
      await click(driver, t('reports.dental'), '.reports-page .settings-tabs');
      await shows(t('reports.dmftChoose'), 'the DMFT section asking for a patient');
      await until(() => driver.execute(`const b = document.querySelector('[data-testid="dmft"] button[aria-haspopup="listbox"]'); if (!b) return false; b.click(); return true`), { what: 'the patient picker' });
      assert.ok(await driver.typeInto(`return document.querySelector('[data-testid="dmft"] input[type="search"]')`, [], 'Eva'), 'the picker search');
      const name = `Eva ${lang === 'en' ? 'Moon' : 'Luna'}`;
      await until(() => driver.execute(`const o = [...document.querySelectorAll('[data-testid="dmft"] [role="option"]')].find((x) => x.textContent.trim() === arguments[0]); if (!o) return false; o.click(); return true`, [name]), { what: `the patient ${name}` });
      const figures = await until(
        () => driver.execute(`const v = ['dmft-total', 'dmft-decayed', 'dmft-missing', 'dmft-filled'].map((id) => document.querySelector('[data-testid="' + id + '"]')); return v.every(Boolean) ? v.map((e) => e.textContent) : false`),
        { what: 'the DMFT figures' },
      );
      assert.deepEqual(figures, ['4', '1', '1', '2']);
      await shows(t('reports.dmftPermanentOnly'), 'the permanent-teeth hint');
      await driver.execute(`document.querySelector('[data-testid="dmft"]').scrollIntoView(); return true`);
      await screenshot(driver, `reports-dmft-${lang}.png`);
    });
  });
}

journey('en');
journey('es');
