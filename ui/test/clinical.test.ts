// The clinical pages' arithmetic: template field lists, a note's summary, measurement series and
// their drawing, the physiotherapy sessions, the severity bands and what an edited note sends.
import { describe, expect, it } from 'vitest';
import { changedNoteFields } from '../src/pages/records/NoteEditor';
import { fieldsFromRows, rowsFromFields } from '../src/pages/records/templateForm';
import { searchEntries, visitEntries } from '../src/pages/records/visits';
import { isSession } from '../src/pages/trends/PhysioProgressPage';
import { scoreSeverity } from '../src/pages/trends/scores';
import { newFieldKey, parseFields, summaryOf, trendableFields } from '../src/lib/recordTemplates';
import { chartPositions, measurementSeries, numericValue } from '../src/lib/trend';
import type { ClinicalRecord } from '../src/api/records';

const t = (key: string, fallback?: string) => ({ 'recordField.temp': 'Temperature', 'common.copy': 'copy' } as Record<string, string>)[key] ?? fallback ?? key;

describe('template field lists', () => {
  it.each([
    ['', 0],
    ['not json', 0],
    ['{"key":"a","label":"A","type":"text"}', 0],
    ['[5, {"key":"a","type":"text"}]', 0],
    ['[{"key":"a","label":"A","type":"color"},{"key":"b","label":"B","type":"scale","extra":1}]', 1],
  ])('%s gives %i usable fields', (text, n) => {
    expect(parseFields(text)).toHaveLength(n);
  });

  it('keeps a field’s other properties and drops blank rows and choices', () => {
    const rows = rowsFromFields('[{"key":"k1","label":"recordField.temp","type":"scale","min":1,"max":5,"unit":"C"},{"key":"k2","label":"Kind","type":"select","options":["a","b"]}]', t);
    expect(rows.map((r) => [r.key, r.label, r.unit, r.options])).toEqual([['k1', 'Temperature', 'C', ''], ['k2', 'Kind', '', 'a, b']]);
    rows[0]!.type = 'text';
    rows[1]!.options = ' , a,, ';
    const extra = { ...rows[1]!, rowId: 'x', key: 'k3', label: '  ' };
    expect(fieldsFromRows([...rows, extra])).toEqual([
      { key: 'k1', label: 'Temperature', type: 'text', unit: 'C', min: 1, max: 5 },
      { key: 'k2', label: 'Kind', type: 'select', options: ['a'] },
    ]);
    rows[1]!.options = ',,';
    expect(fieldsFromRows(rows)[1]).toEqual({ key: 'k2', label: 'Kind', type: 'select' });
  });

  it('writes a summary line per recorded field and gives new fields a random key', () => {
    const fields = parseFields('[{"key":"temp","label":"recordField.temp","type":"number","unit":"C"},{"key":"ok","label":"OK","type":"boolean"},{"key":"n","label":"Note","type":"text"}]');
    expect(summaryOf(fields, { temp: 37.5, ok: false, n: '' }, t)).toBe('Temperature: 37.5 C\nOK: false');
    expect(summaryOf(fields, { n: '' }, t)).toBe('');
    expect(newFieldKey(() => 0.5)).toBe('fiiiiiiii');
    expect(trendableFields([...fields, { key: 'temp', label: 'x', type: 'scale', unit: 'F' }, { key: 'p', label: 'P', type: 'scale' }])).toEqual([
      { key: 'temp', unit: 'C' },
      { key: 'p', unit: '' },
    ]);
  });
});

describe('measurement series', () => {
  const note = (created_at: string, field_values: string | null) => ({ created_at, field_values });

  it('reads only numbers: a text that is not one is skipped, never drawn as 0', () => {
    expect([12.5, ' 7 ', '12 kg', 'n/a', '', true, null, Infinity, '0'].map(numericValue)).toEqual([12.5, 7, null, null, null, null, null, null, 0]);
    const series = measurementSeries(
      [note('2024-03-01T10:00:00+00:00', '{"w":"abc"}'), note('2024-01-01T10:00:00+00:00', '{"w":70}'), note('2024-02-01', 'bad'), note('2024-02-02T00:00:00+00:00', '{"w":"71"}')],
      'w',
    );
    expect(series).toEqual([
      { date: '2024-01-01T10:00:00+00:00', value: 70 },
      { date: '2024-02-02T00:00:00+00:00', value: 71 },
    ]);
  });

  it('keeps the received order of notes of the same time', () => {
    const same = '2024-01-01T10:00:00+00:00';
    expect(measurementSeries([note(same, '{"w":2}'), note(same, '{"w":1}')], 'w').map((p) => p.value)).toEqual([2, 1]);
  });

  it('draws larger values higher, spread evenly, one point in the middle', () => {
    const pts = [70, 72, 71].map((value, i) => ({ date: String(i), value }));
    expect(chartPositions(pts)).toEqual([{ x: 8, y: 72 }, { x: 160, y: 8 }, { x: 312, y: 40 }]);
    expect(chartPositions([{ date: 'a', value: 5 }])).toEqual([{ x: 160, y: 40 }]);
  });
});

describe('physiotherapy sessions and severity bands', () => {
  it.each([
    ['{"region":"knee"}', true],
    ['{"pain":""}', true],
    ['{"weight":3}', false],
    ['nope', false],
  ])('%s is a session: %s', (values, expected) => expect(isSession(values)).toBe(expected));

  it.each([
    ['phq9', 15, 'moderatelySevere'],
    ['phq9', 27, 'severe'],
    ['phq9', 28, null],
    ['phq9', 4.5, null],
    ['mmse', 23, 'mild'],
    ['mmse', 9, 'severe'],
    ['pain', 0, 'none'],
    ['gad7', 21, 'severe'],
    ['weight', 5, null],
  ])('%s %d is %s', (key, value, severity) => {
    expect(scoreSeverity(key, value)?.severity ?? null).toBe(severity);
  });

  it('gives the MMSE its education note', () => {
    expect(scoreSeverity('mmse', 23)).toEqual({ severity: 'mild', labelKey: 'score.mild', caveatKey: 'score.mmseCaveat' });
  });
});

describe('the notes of the records page', () => {
  const rec = (id: string, patient: string, appointment: string | null, created: string, title = 't', content = 'c'): ClinicalRecord => ({
    id,
    patient_id: patient,
    appointment_id: appointment,
    record_type: 'notes',
    title,
    content,
    template_id: null,
    field_values: null,
    created_at: created,
    updated_at: created,
  });

  it('groups the notes of one visit, newest visit first, and searches names and notes', () => {
    const entries = visitEntries([rec('n3', 'p1', null, '2024-03'), rec('n2', 'p1', 'a1', '2024-02', 'Vitals'), rec('n1', 'p1', 'a1', '2024-01', 'SOAP', 'cough')]);
    expect(entries.map((e) => [e.key, e.notes.map((n) => n.id)])).toEqual([['note:n3', ['n3']], ['visit:a1', ['n2', 'n1']]]);
    expect(searchEntries(entries, 'COUGH', () => 'Ana').map((e) => e.key)).toEqual(['visit:a1']);
    expect(searchEntries(entries, 'ana', () => 'Ana')).toHaveLength(2);
  });

  it('sends only the title when only the title of a structured note changed', () => {
    const start = { record_type: 'notes', title: 'A', content: 'Temp: 37', template_id: 'sys-vitals', field_values: '{"temp":37}' };
    expect(changedNoteFields(start, { ...start, title: 'B', content: 'Temperatura: 37' })).toEqual({ title: 'B' });
    expect(changedNoteFields(start, { ...start, field_values: '{"temp":38}', content: 'Temp: 38' })).toEqual({
      template_id: 'sys-vitals',
      field_values: '{"temp":38}',
      content: 'Temp: 38',
    });
    const free = { ...start, template_id: null, field_values: null, content: 'x' };
    expect(changedNoteFields(free, { ...free, content: 'y' })).toEqual({ content: 'y' });
  });
});
