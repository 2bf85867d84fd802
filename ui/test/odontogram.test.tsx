// The dental chart: tooth numbering in the three systems, the dentition by age, the open-finding
// rules behind the chart and its notices, the periodontal checks and figures, and the chart and
// perio section against a stand-in host (what is sent, what is refused before sending).
import type { ReactElement } from 'react';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it } from 'vitest';
import type { DentalCondition, PerioMeasurement } from '../src/api/dental';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { lookup } from '../src/i18n/lookup';
import {
  conflictingTeeth,
  dentitionForAge,
  dentitionRows,
  drawnTeeth,
  openFindings,
  patientAge,
  perioProblems,
  perioSummary,
  perioWrites,
  siteNameKey,
  teethOutsideDentition,
  topFinding,
  type SiteInput,
} from '../src/pages/odontogram/helpers';
import { PerioSection } from '../src/pages/odontogram/PerioSection';
import { ToothChart } from '../src/pages/odontogram/ToothChart';
import { isToothNumbering, parseFdiTooth, toothLabel, toothName } from '../src/pages/odontogram/toothNames';
import { ConfirmDialogProvider } from '../src/shell/providers/ConfirmDialogProvider';
import { ToastProvider } from '../src/shell/providers/ToastProvider';
import { fakeHost, type FakeHost } from './fakeHost';
import { readCatalogue } from '../scripts/catalogue-files.mjs';

const en = readCatalogue('en');
let host: FakeHost | null = null;
afterEach(() => {
  host?.remove();
  host = null;
});

function finding(over: Partial<DentalCondition>): DentalCondition {
  return {
    id: 'f',
    patient_id: 'p1',
    tooth_fdi: 16,
    surface: null,
    condition_code: 'caries',
    status: 'existing',
    appointment_id: null,
    detected_at: '2024-01-01 10:00:00.000',
    resolved_at: null,
    note: null,
    indication: null,
    treatment_item_id: null,
    ...over,
  } as DentalCondition;
}

describe('tooth numbering', () => {
  it('converts FDI numbers to Universal and Palmer, permanent and primary', () => {
    const table: Array<[number, string, string]> = [
      [18, '1', 'UR8'],
      [11, '8', 'UR1'],
      [21, '9', 'UL1'],
      [28, '16', 'UL8'],
      [38, '17', 'LL8'],
      [31, '24', 'LL1'],
      [41, '25', 'LR1'],
      [48, '32', 'LR8'],
      [16, '3', 'UR6'],
      [36, '19', 'LL6'],
      [55, 'A', 'URE'],
      [51, 'E', 'URA'],
      [61, 'F', 'ULA'],
      [65, 'J', 'ULE'],
      [75, 'K', 'LLE'],
      [71, 'O', 'LLA'],
      [81, 'P', 'LRA'],
      [85, 'T', 'LRE'],
    ];
    for (const [fdi, universal, palmer] of table) {
      expect(toothLabel(fdi, 'fdi')).toBe(String(fdi));
      expect(toothLabel(fdi, 'universal')).toBe(universal);
      expect(toothLabel(fdi, 'palmer')).toBe(palmer);
      expect(toothLabel(fdi, 'something else')).toBe(String(fdi));
    }
    // Every permanent tooth gets its own number 1-32 and every primary tooth its own letter A-T.
    const permanent = [...dentitionRows('permanent').flat()] as number[];
    expect(new Set(permanent.map((n) => toothLabel(n, 'universal'))).size).toBe(32);
    expect(permanent.map((n) => Number(toothLabel(n, 'universal'))).sort((a, b) => a - b)).toEqual(Array.from({ length: 32 }, (_, i) => i + 1));
    const primary = drawnTeeth('primary');
    expect(primary.map((n) => toothLabel(n, 'universal')).sort().join('')).toBe('ABCDEFGHIJKLMNOPQRST');
  });

  it('shows numbers that are no tooth as they are', () => {
    for (const n of [19, 56, 99, 10, 0, -11, 16.5]) {
      expect(parseFdiTooth(n)).toBeNull();
      expect(toothLabel(n, 'universal')).toBe(String(n));
      expect(toothLabel(n, 'palmer')).toBe(String(n));
      expect(toothName(n, (k) => lookup('en', k))).toBeNull();
    }
    expect(parseFdiTooth(65)).toEqual({ fdi: 65, quadrant: 6, position: 5, arch: 'upper', side: 'left', isPrimary: true });
    expect([isToothNumbering('fdi'), isToothNumbering('universal'), isToothNumbering('palmer'), isToothNumbering('FDI')]).toEqual([true, true, true, false]);
  });

  it('names teeth in both languages', () => {
    expect(toothName(11, (k) => lookup('en', k))).toBe('Upper right central incisor');
    expect(toothName(11, (k) => lookup('es', k))).toBe('Incisivo central superior derecho');
    expect(toothName(75, (k) => lookup('en', k))).toBe('Lower left primary second molar');
  });
});

describe('the chart rules', () => {
  it('chooses the dentition by whole years of age', () => {
    const today = new Date(2024, 5, 15);
    const cases: Array<[string | null, string]> = [
      ['2018-07-15', 'primary'], // 5 years and 11 months
      ['2018-06-15', 'mixed'], // 6 today
      ['2011-06-16', 'mixed'], // 12, turning 13 tomorrow
      ['2011-06-15', 'permanent'], // 13 today
      [null, 'permanent'],
    ];
    expect(patientAge('2011-06-15', today)).toBe(13);
    for (const [birth, mode] of cases) expect(dentitionForAge(patientAge(birth, today))).toBe(mode);
  });

  it('draws the mixed dentition with primary teeth under their permanent successors', () => {
    const [upper, upperPrimary, lowerPrimary, lower] = dentitionRows('mixed');
    expect(upperPrimary.indexOf(55)).toBe(upper.indexOf(15));
    expect(upperPrimary.indexOf(65)).toBe(upper.indexOf(25));
    expect(lowerPrimary.indexOf(85)).toBe(lower.indexOf(45));
    expect(lowerPrimary.indexOf(75)).toBe(lower.indexOf(35));
    expect(upperPrimary).toHaveLength(16);
  });

  it('finds the top finding, conflicts and teeth outside the dentition', () => {
    const mo = finding({ id: 'a', surface: 'MO', detected_at: '2024-01-01 10:00:00.000' });
    const d = finding({ id: 'b', surface: 'D', condition_code: 'filling', detected_at: '2024-01-01 10:00:00.001' });
    const retired = finding({ id: 'c', detected_at: '2024-01-02 00:00:00.000', resolved_at: '2024-01-03 00:00:00.000' });
    expect(openFindings([mo, d, retired], 16).map((f) => f.id)).toEqual(['b', 'a']);
    expect(topFinding([mo, d], 16)?.id).toBe('b');
    expect(conflictingTeeth([mo, d], drawnTeeth('permanent'))).toEqual([]);
    const whole1 = finding({ id: 'w1' });
    const whole2 = finding({ id: 'w2', condition_code: 'crown' });
    expect(conflictingTeeth([whole1, whole2], drawnTeeth('permanent'))).toEqual([16]);
    // Equal times keep the loaded order.
    expect(openFindings([whole2, whole1], 16).map((f) => f.id)).toEqual(['w2', 'w1']);
    const primary = finding({ id: 'p', tooth_fdi: 55 });
    const invalid = finding({ id: 'x', tooth_fdi: 99 });
    expect(teethOutsideDentition([invalid, primary, mo], drawnTeeth('permanent'))).toEqual([55, 99]);
    expect(teethOutsideDentition([invalid, primary], drawnTeeth('mixed'))).toEqual([99]);
  });
});

describe('periodontal checks and figures', () => {
  const inputs = (over: Record<string, Partial<SiteInput>>) => {
    const out: Record<string, SiteInput> = {};
    for (const s of ['MB', 'B', 'DB', 'ML', 'L', 'DL']) out[s] = { depth: '', recession: '', bleeding: false, ...over[s] };
    return out;
  };

  it('names every out-of-range field in table order and refuses fractions', () => {
    expect(perioProblems(inputs({ L: { recession: '-1' }, DB: { depth: '16' } }))).toEqual({ outOfRange: ['DB PD', 'L REC'], notWhole: [] });
    expect(perioProblems(inputs({ MB: { depth: 'abc', recession: '15' }, B: { depth: '0' } }))).toEqual({ outOfRange: ['MB PD'], notWhole: [] });
    expect(perioProblems(inputs({ B: { depth: '2.5' }, DL: { recession: '3,5' } }))).toEqual({ outOfRange: [], notWhole: ['B PD', 'DL REC'] });
  });

  it('writes sites with something typed, ticked or stored', () => {
    const writes = perioWrites(inputs({ B: { bleeding: true }, DB: { depth: '4', recession: '1' } }), new Set(['L']));
    expect(writes).toEqual([
      { site: 'B', pocket_depth_mm: null, recession_mm: null, bleeding: 1 },
      { site: 'DB', pocket_depth_mm: 4, recession_mm: 1, bleeding: 0 },
      { site: 'L', pocket_depth_mm: null, recession_mm: null, bleeding: 0 },
    ]);
  });

  it('sums up an exam', () => {
    const m = (site: string, pd: number | null, rec: number | null, bleeding: number) =>
      ({ id: site, perio_exam_id: 'e', tooth_fdi: 16, site, pocket_depth_mm: pd, recession_mm: rec, bleeding, suppuration: null, mobility: null, furcation: null }) as PerioMeasurement;
    const s = perioSummary([m('MB', 2, 1, 1), m('B', 3, null, 0), m('DB', 3, 2, 0)]);
    expect([s.bopPct, s.meanPd, s.sitesRecorded]).toEqual([33, 2.7, 3]);
    expect([...s.calBySite]).toEqual([
      ['16-MB', 3],
      ['16-DB', 5],
    ]);
    expect(perioSummary([])).toMatchObject({ bopPct: 0, meanPd: 0, sitesRecorded: 0 });
    expect(perioSummary([m('MB', 1, null, 1), m('B', 2, null, 0)]).bopPct).toBe(50);
  });

  it('names lingual sites of upper teeth palatal', () => {
    expect(en[siteNameKey('L', 26)]).toBe('Palatal');
    expect(en[siteNameKey('L', 36)]).toBe('Lingual');
    expect(en[siteNameKey('L', 65)]).toBe('Palatal');
    expect(en[siteNameKey('MB', 26)]).toBe('Mesiobuccal');
  });
});

function renderWith(page: ReactElement, handlers: Parameters<typeof fakeHost>[0]) {
  host = fakeHost({ get_my_permissions: () => null, ...handlers });
  render(
    <MemoryRouter>
      <LanguageProvider>
        <ToastProvider>
          <ConfirmDialogProvider>{page}</ConfirmDialogProvider>
        </ToastProvider>
      </LanguageProvider>
    </MemoryRouter>,
  );
  return host;
}

describe('the tooth chart', () => {
  const tooth = (label: string) => screen.getByRole('button', { name: new RegExp(`^${en['dental.tooth']} ${label} - `) });

  it('draws every tooth of the dentition in the practice numbering, with its findings', async () => {
    renderWith(<ToothChart patientId="p1" mode="permanent" onModeChange={() => undefined} numbering="universal" />, {
      get_dental_conditions: () => [finding({ id: 'a', surface: 'MO' }), finding({ id: 'b', surface: 'D', condition_code: 'filling', detected_at: '2024-01-01 10:00:00.001' })],
    });
    await waitFor(() => expect(screen.getByText(en['dental.legend'])).toBeTruthy());
    const cells = document.querySelectorAll('svg g[role="button"]');
    expect(cells).toHaveLength(32);
    // Tooth 16 reads 3 in Universal; the newer filling is on top, the caries is also charted.
    expect(tooth('3').getAttribute('aria-label')).toBe(`Tooth 3 - Upper right first molar, ${en['dental.condition.filling']}, also charted: Caries`);
    expect(document.querySelector('[data-texts-for="16"] .odontogram-marker')?.textContent).toBe('*');
    expect(document.querySelector('[data-texts-for="16"] .odontogram-mark')?.textContent).toBe('F');
    // The control's visible text is all in its name.
    expect(tooth('3').textContent).toBe(tooth('3').querySelector('title')?.textContent);
    expect(tooth('3').querySelector('[data-surface="M"]')?.getAttribute('fill')).toBe('#ef4444');
    expect(tooth('3').querySelector('[data-surface="D"]')?.getAttribute('fill')).toBe('#3b82f6');
    expect(screen.queryByText(/more than one unresolved finding/)).toBeNull();
  });

  it('charts a finding on the chosen surfaces, in the order they were picked', async () => {
    const h = renderWith(<ToothChart patientId="p1" mode="permanent" onModeChange={() => undefined} numbering="fdi" />, {
      get_dental_conditions: () => [],
      set_dental_condition: (args) => finding(args.input as Partial<DentalCondition>),
    });
    const user = userEvent.setup();
    await waitFor(() => expect(document.querySelectorAll('svg g[role="button"]')).toHaveLength(32));
    await user.click(tooth('16'));
    expect(tooth('16').getAttribute('aria-pressed')).toBe('true');
    const surfaces = screen.getByRole('group', { name: en['dental.surface'] });
    await user.click(within(surfaces).getByRole('button', { name: 'O' }));
    await user.click(within(surfaces).getByRole('button', { name: 'M' }));
    expect(screen.getByRole('button', { name: en['dental.condition.other'] }).hasAttribute('disabled')).toBe(true);
    await user.type(screen.getByLabelText(en['dental.noteOptional']), '  deep  ');
    await user.click(screen.getByRole('button', { name: en['dental.condition.caries'] }));
    await waitFor(() => expect(h.calls.some((c) => c.cmd === 'set_dental_condition')).toBe(true));
    expect(h.calls.find((c) => c.cmd === 'set_dental_condition')!.args).toEqual({
      input: { patient_id: 'p1', tooth_fdi: 16, condition_code: 'caries', surface: 'OM', note: 'deep' },
    });
    await waitFor(() => expect(screen.getByText('Charted Caries on tooth 16')).toBeTruthy());
  });

  it('asks why a tooth is lost and sends no surface', async () => {
    const h = renderWith(<ToothChart patientId="p1" mode="permanent" onModeChange={() => undefined} numbering="fdi" />, {
      get_dental_conditions: () => [],
      set_dental_condition: (args) => finding(args.input as Partial<DentalCondition>),
    });
    const user = userEvent.setup();
    await waitFor(() => expect(document.querySelectorAll('svg g[role="button"]')).toHaveLength(32));
    // Clicking a surface on the drawing selects the tooth with that surface.
    fireEvent.click(tooth('36').querySelector('[data-surface="O"]')!);
    expect(within(screen.getByRole('group', { name: en['dental.surface'] })).getByRole('button', { name: 'O' }).getAttribute('aria-pressed')).toBe('true');
    await user.click(screen.getByRole('button', { name: en['dental.condition.missing'] }));
    expect(screen.getByText('Why is tooth 36 being charted as Missing?')).toBeTruthy();
    await user.click(screen.getByRole('button', { name: en['dental.lossReason.other'] }));
    await waitFor(() => expect(h.calls.some((c) => c.cmd === 'set_dental_condition')).toBe(true));
    expect(h.calls.find((c) => c.cmd === 'set_dental_condition')!.args).toEqual({
      input: { patient_id: 'p1', tooth_fdi: 36, condition_code: 'missing', indication: 'other' },
    });
  });

  it('is operated from the keyboard', async () => {
    renderWith(<ToothChart patientId="p1" mode="mixed" onModeChange={() => undefined} numbering="palmer" />, { get_dental_conditions: () => [] });
    await waitFor(() => expect(document.querySelectorAll('svg g[role="button"]')).toHaveLength(52));
    const ur8 = tooth('UR8');
    act(() => ur8.focus());
    fireEvent.keyDown(ur8, { key: 'ArrowRight' });
    expect(document.activeElement).toBe(tooth('UR7'));
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' });
    expect(document.activeElement).toBe(tooth('URE'));
    fireEvent.keyDown(document.activeElement!, { key: 'End' });
    expect(document.activeElement).toBe(tooth('ULE'));
    fireEvent.keyDown(document.activeElement!, { key: 'Enter' });
    expect(tooth('ULE').getAttribute('aria-pressed')).toBe('true');
    expect(screen.getByRole('heading', { name: /^Tooth 65 - / })).toBeTruthy();
  });

  it('names teeth outside the drawn dentition and offers every tooth', async () => {
    let mode = '';
    renderWith(<ToothChart patientId="p1" mode="permanent" onModeChange={(m) => (mode = m)} numbering="fdi" />, {
      get_dental_conditions: () => [finding({ id: 'x', tooth_fdi: 55 }), finding({ id: 'w1' }), finding({ id: 'w2' })],
    });
    const user = userEvent.setup();
    await waitFor(() => expect(screen.getByText(/Teeth: 55$/)).toBeTruthy());
    expect(screen.getByText(/more than one unresolved finding.*Teeth: 16$/)).toBeTruthy();
    await user.click(screen.getByRole('button', { name: en['dental.showEveryTooth'] }));
    expect(mode).toBe('mixed');
  });
});

describe('the periodontal section', () => {
  const exam = { id: 'e1', patient_id: 'p1', appointment_id: null, exam_date: '2024-05-02 09:41:07.250', examiner_staff_id: null, note: null };

  it('refuses out-of-range and fractional values before writing anything', async () => {
    const h = renderWith(<PerioSection patientId="p1" numbering="fdi" />, {
      get_perio_exams: () => [exam],
      get_perio_measurements: () => [],
      set_perio_measurement: (args) => ({ id: 'm', ...(args.input as object) }),
    });
    const user = userEvent.setup();
    await waitFor(() => expect((screen.getByLabelText(en['dental.perioExam']) as HTMLSelectElement).value).toBe('e1'));
    expect(screen.getByRole('option', { name: '2024-05-02' })).toBeTruthy();
    await user.type(screen.getByLabelText(`${en['dental.pocketColumn']} DB Distobuccal`), '16');
    await user.type(screen.getByLabelText(`${en['dental.recession']} L Palatal`), '-1');
    await user.type(screen.getByLabelText(`${en['dental.pocketColumn']} MB Mesiobuccal`), '3');
    await user.click(screen.getByRole('button', { name: en['dental.perioSaveTooth'] }));
    expect(screen.getByRole('alert').textContent).toBe('These measurements are outside 0 to 15 mm: DB PD, L REC. Correct them before saving.');
    await user.clear(screen.getByLabelText(`${en['dental.pocketColumn']} DB Distobuccal`));
    await user.clear(screen.getByLabelText(`${en['dental.recession']} L Palatal`));
    await user.type(screen.getByLabelText(`${en['dental.recession']} L Palatal`), '2.5');
    await user.click(screen.getByRole('button', { name: en['dental.perioSaveTooth'] }));
    expect(screen.getByRole('alert').textContent).toContain('L REC');
    expect(h.calls.filter((c) => c.cmd === 'set_perio_measurement')).toHaveLength(0);

    await user.clear(screen.getByLabelText(`${en['dental.recession']} L Palatal`));
    await user.click(screen.getByLabelText(`${en['dental.bleeding']} B Buccal`));
    await user.click(screen.getByRole('button', { name: en['dental.perioSaveTooth'] }));
    await waitFor(() => expect(h.calls.filter((c) => c.cmd === 'set_perio_measurement')).toHaveLength(2));
    expect(h.calls.filter((c) => c.cmd === 'set_perio_measurement').map((c) => c.args.input)).toEqual([
      { perio_exam_id: 'e1', tooth_fdi: 11, site: 'MB', pocket_depth_mm: 3, recession_mm: null, bleeding: 0 },
      { perio_exam_id: 'e1', tooth_fdi: 11, site: 'B', pocket_depth_mm: null, recession_mm: null, bleeding: 1 },
    ]);
  });

  it('keeps what is typed into a new exam while its measurements are still loading', async () => {
    let created = false;
    let releaseLoad: (list: PerioMeasurement[]) => void = () => {};
    const h = renderWith(<PerioSection patientId="p1" numbering="fdi" />, {
      get_perio_exams: () => (created ? [exam] : []),
      create_perio_exam: () => {
        created = true;
        return exam;
      },
      get_perio_measurements: () => new Promise<PerioMeasurement[]>((resolve) => (releaseLoad = resolve)),
      set_perio_measurement: (args) => ({ id: 'm', ...(args.input as object) }),
    });
    const user = userEvent.setup();
    await user.click(await screen.findByRole('button', { name: en['dental.perioNewExam'] }));
    await waitFor(() => expect((screen.getByLabelText(en['dental.perioExam']) as HTMLSelectElement).value).toBe('e1'));
    const depth = await screen.findByLabelText(`${en['dental.pocketColumn']} MB Mesiobuccal`);
    await user.type(depth, '3');
    // The new exam's (empty) measurements arrive after the first value was typed.
    await act(async () => releaseLoad([]));
    await user.type(screen.getByLabelText(`${en['dental.recession']} MB Mesiobuccal`), '1');
    expect((screen.getByLabelText(`${en['dental.pocketColumn']} MB Mesiobuccal`) as HTMLInputElement).value).toBe('3');
    await user.click(screen.getByRole('button', { name: en['dental.perioSaveTooth'] }));
    await waitFor(() => expect(h.calls.filter((c) => c.cmd === 'set_perio_measurement')).toHaveLength(1));
    expect(h.calls.find((c) => c.cmd === 'set_perio_measurement')?.args.input).toEqual({
      perio_exam_id: 'e1',
      tooth_fdi: 11,
      site: 'MB',
      pocket_depth_mm: 3,
      recession_mm: 1,
      bleeding: 0,
    });
  });

  it('keeps a value typed while the saved tooth is being read back, and shows stored values of another tooth', async () => {
    const stored: PerioMeasurement[] = [
      { id: 'm16', perio_exam_id: 'e1', tooth_fdi: 16, site: 'DB', pocket_depth_mm: 5, recession_mm: 2, bleeding: 1, suppuration: null, mobility: null, furcation: null } as PerioMeasurement,
    ];
    let reads = 0;
    let releaseRead: () => void = () => {};
    const h = renderWith(<PerioSection patientId="p1" numbering="fdi" />, {
      get_perio_exams: () => [exam],
      get_perio_measurements: () => {
        reads += 1;
        if (reads === 1) return stored;
        return new Promise<PerioMeasurement[]>((resolve) => (releaseRead = () => resolve(stored)));
      },
      set_perio_measurement: (args) => {
        const input = args.input as PerioMeasurement;
        stored.push({ ...input, id: `m${stored.length}`, suppuration: null, mobility: null, furcation: null } as PerioMeasurement);
        return stored[stored.length - 1];
      },
    });
    const user = userEvent.setup();
    await waitFor(() => expect((screen.getByLabelText(en['dental.perioExam']) as HTMLSelectElement).value).toBe('e1'));
    await user.type(await screen.findByLabelText(`${en['dental.pocketColumn']} MB Mesiobuccal`), '4');
    await user.click(screen.getByRole('button', { name: en['dental.perioSaveTooth'] }));
    await waitFor(() => expect(h.calls.filter((c) => c.cmd === 'set_perio_measurement')).toHaveLength(1));
    await waitFor(() => expect(reads).toBe(2));
    await user.type(screen.getByLabelText(`${en['dental.recession']} MB Mesiobuccal`), '2');
    await act(async () => releaseRead());
    expect((screen.getByLabelText(`${en['dental.pocketColumn']} MB Mesiobuccal`) as HTMLInputElement).value).toBe('4');
    expect((screen.getByLabelText(`${en['dental.recession']} MB Mesiobuccal`) as HTMLInputElement).value).toBe('2');

    // Another tooth shows what is stored for it, not the unsaved value of the first.
    fireEvent.change(screen.getByLabelText(en['dental.tooth']), { target: { value: '16' } });
    expect((screen.getByLabelText(`${en['dental.pocketColumn']} DB Distobuccal`) as HTMLInputElement).value).toBe('5');
    expect((screen.getByLabelText(`${en['dental.recession']} MB Mesiobuccal`) as HTMLInputElement).value).toBe('');
  });
});
