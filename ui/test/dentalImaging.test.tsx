// Dental images, lab cases and recalls in the page: the practice's image types, preview sizes, the
// viewer's picture adjustments, and the lab & recall section against a stand-in host (a status change
// sends the whole case, a recall proposes its due date from the interval).
import type { ReactElement } from 'react';
import { render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it } from 'vitest';
import type { LabCase } from '../src/api/dental';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { addMonths, todayText } from '../src/lib/dates';
import { BUILT_IN_IMAGE_TYPES, imageTypeId, imageTypeLabel, isDiagnosticType, originalFormat, parseImageTypes, thumbnailSize } from '../src/pages/odontogram/imaging';
import { LabRecallSection, statusChangeInput } from '../src/pages/odontogram/LabRecallSection';
import { RadiographViewer, calibrate, screenToImage, clampZoom, lengthText, moveCursor, placePoint, segmentPixels, viewerStyle } from '../src/pages/odontogram/RadiographViewer';
import { DentalTab, hasImageType } from '../src/pages/settings/DentalTab';
import { mountTemplate, placeImages, teethOf } from '../src/pages/odontogram/dentalMount.helpers';
import { DentalMount } from '../src/pages/odontogram/DentalMount';
import type { DentalImage } from '../src/api/dental';
import type { Point } from '../src/pages/odontogram/RadiographViewer';
import { ConfirmDialogProvider } from '../src/shell/providers/ConfirmDialogProvider';
import { ToastProvider } from '../src/shell/providers/ToastProvider';
import { fakeHost, type FakeHost } from './fakeHost';
import { readCatalogue } from '../scripts/catalogue-files.mjs';

const en = readCatalogue('en');
const t = (key: string) => en[key] ?? key;
let host: FakeHost | null = null;
afterEach(() => {
  host?.remove();
  host = null;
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

describe('image types', () => {
  it('falls back to the built-in list and reads the practice list', () => {
    for (const bad of ['', '   ', 'not json', '{"a":1}', null, []]) expect(parseImageTypes(bad)).toEqual(BUILT_IN_IMAGE_TYPES);
    const own = parseImageTypes('[{"name":"CBCT","diagnostic":true},{"key":"bitewing","diagnostic":"yes"},{},5]');
    expect(own).toEqual([
      { key: undefined, name: 'CBCT', diagnostic: true },
      { key: 'bitewing', name: undefined, diagnostic: false },
    ]);
    expect(own.map(imageTypeId)).toEqual(['CBCT', 'bitewing']);
    expect(imageTypeLabel('CBCT', own, t)).toBe('CBCT');
    expect(imageTypeLabel('bitewing', own, t)).toBe(en['dental.imageType.bitewing']);
    expect(imageTypeLabel('panoramic', own, t)).toBe(en['dental.imageType.panoramic']);
    expect(imageTypeLabel('mystery', own, t)).toBe('mystery');
    expect(isDiagnosticType('CBCT', own)).toBe(true);
    expect(isDiagnosticType('bitewing', own)).toBe(false);
    expect(isDiagnosticType('periapical', own)).toBe(true);
    expect(isDiagnosticType('intraoral_photo', BUILT_IN_IMAGE_TYPES)).toBe(false);
  });

  it('sizes previews without enlarging and names the format', () => {
    expect(thumbnailSize(3000, 1500)).toEqual({ width: 160, height: 80 });
    expect(thumbnailSize(1500, 3000)).toEqual({ width: 80, height: 160 });
    expect(thumbnailSize(100, 50)).toEqual({ width: 100, height: 50 });
    expect(thumbnailSize(5000, 1)).toEqual({ width: 160, height: 1 });
    expect(thumbnailSize(10, 0)).toEqual({ width: 10, height: 1 });
    expect(originalFormat('film.01.PNG')).toBe('PNG');
    expect(originalFormat('RAW')).toBe('RAW');
  });

  it('adjusts the picture with transforms and filters only', () => {
    for (const [given, kept] of [
      [50, 8],
      [0.01, 0.25],
      [NaN, 0.25],
      [Infinity, 0.25],
      [7.75 + 0.25, 8],
      [1.234, 1.23],
    ]) expect(clampZoom(given)).toBe(kept);
    expect(viewerStyle({ zoom: 2, x: 5, y: -3, rotation: 90, brightness: 120, contrast: 180, invert: true })).toEqual({
      transform: 'translate(5px, -3px) scale(2) rotate(90deg)',
      filter: 'brightness(120%) contrast(180%) invert(1)',
    });
    expect(viewerStyle({ zoom: 1, x: 0, y: 0, rotation: 0, brightness: 100, contrast: 100, invert: false }).filter).toBe(
      'brightness(100%) contrast(100%) invert(0)',
    );
  });
});

describe('radiograph mounts', () => {
  const image = (id: string, image_type: string, teeth: string | null, captured_at = '2025-03-10 09:00:00'): DentalImage => ({
    id,
    patient_id: 'p1',
    appointment_id: null,
    tooth_fdi_list: teeth,
    image_type,
    is_diagnostic: 1,
    captured_at,
    width: 10,
    height: 10,
    mime_type: 'image/png',
    byte_size: 1,
    sha256: null,
    attachment_id: 'a',
    note: null,
    thumbnail_b64: null,
  });

  it('places each image in the first position that takes its type and one of its teeth', () => {
    expect(teethOf('16, 17 and 18;x9')).toEqual([16, 17, 18, 9]);
    expect(teethOf(null)).toEqual([]);
    const cases: [string, DentalImage, string | null][] = [
      ['fmx', image('a', 'periapical', '11 21'), 'uAnterior'],
      ['bitewing', image('b', 'bitewing', '16'), 'bwRightMolar'],
      ['fmx', image('c', 'bitewing', '16'), 'bwRightMolar'],
      ['fmx', image('d', 'periapical', '46'), 'lrMolar'],
      ['fmx', image('e', 'panoramic', '11 21 31'), null],
      ['fmx', image('f', 'periapical', null), null],
      ['bitewing', image('g', 'periapical', '16'), null],
      ['fmx', image('h', 'periapical', '9 41'), 'lAnterior'],
    ];
    for (const [template, img, slot] of cases) {
      const placed = placeImages(mountTemplate(template), [img]);
      const found = [...placed.bySlot].find(([, list]) => list.length > 0)?.[0] ?? null;
      expect([img.id, found]).toEqual([img.id, slot]);
      expect(placed.unplaced.length).toBe(slot ? 0 : 1);
    }
  });

  it('shows the newest film of a position with the count of older ones, and counts what is not placed', async () => {
    const images = [
      image('z', 'periapical', '36 37 38', '2025-03-10 09:00:00'),
      image('y', 'periapical', '37', '2025-03-10 09:00:00'),
      image('x', 'periapical', '38', '2025-03-11 09:00:00'),
      image('w', 'panoramic', '11', '2025-03-12 09:00:00'),
    ];
    // Newest first; equal times keep the listed order.
    expect(placeImages(mountTemplate('fmx'), images).bySlot.get('llMolar')?.map((i) => i.id)).toEqual(['x', 'z', 'y']);
    const opened: string[] = [];
    renderWith(<DentalMount template={mountTemplate('fmx')} images={images} onOpen={(i) => opened.push(i.id)} />, {});
    const film = screen.getByRole('button', { name: `${en['dental.mount.slot.llMolar']}. ${en['dental.mount.moreInSlot'].replace('{n}', '2')}` });
    expect(within(film).getByText('+2')).toBeTruthy();
    await userEvent.setup().click(film);
    expect(opened).toEqual(['x']);
    expect(screen.getByText(`${en['dental.mount.unplaced']} (1)`)).toBeTruthy();
    expect(document.querySelectorAll('.mount-empty').length).toBe(17);
  });
});

describe('measuring on a radiograph', () => {
  const units = { mm: 'mm', px: 'px' };

  it('pairs points, calibrates against a known length and keeps the calibration for later segments', () => {
    let points = placePoint([], { x: 0, y: 0 });
    expect(segmentPixels(points)).toBeNull();
    expect(lengthText(segmentPixels(points), null, units)).toBe('-');
    points = placePoint(points, { x: 120, y: 160 });
    expect(segmentPixels(points)).toBe(200);
    expect(lengthText(200, null, units)).toBe('200 px');
    const pxPerMm = calibrate(200, 10);
    expect(pxPerMm).toBe(20);
    // A third point starts a new segment from itself.
    points = placePoint(points, { x: 10, y: 10 });
    expect(points).toEqual([{ x: 10, y: 10 }]);
    points = placePoint(points, { x: 10, y: 60 });
    expect(lengthText(segmentPixels(points), pxPerMm, units)).toBe('2.5 mm');
    for (const bad of [0, -1, NaN, Infinity]) expect(calibrate(200, bad)).toBeNull();
    expect(calibrate(null, 10)).toBeNull();
  });

  it('reads a click in image pixels whatever the zoom, pan and rotation', () => {
    // A 2000 x 1000 film laid out at 800 x 400 CSS pixels, centred at (500, 300) before any pan.
    const layout = { w: 800, h: 400 };
    const natural = { w: 2000, h: 1000 };
    const at = (imageX: number, imageY: number, zoom: number, rotation: number, pan: Point) => {
      // Where that image point is drawn: layout offset from the centre, zoomed, rotated, panned.
      const ux = (imageX * layout.w) / natural.w - layout.w / 2;
      const uy = (imageY * layout.h) / natural.h - layout.h / 2;
      const r = (rotation * Math.PI) / 180;
      const centre = { x: 500 + pan.x, y: 300 + pan.y };
      const screen = { x: centre.x + zoom * (ux * Math.cos(r) - uy * Math.sin(r)), y: centre.y + zoom * (ux * Math.sin(r) + uy * Math.cos(r)) };
      return screenToImage(screen, centre, layout, zoom, rotation, natural);
    };
    for (const [zoom, rotation, pan] of [
      [1, 0, { x: 0, y: 0 }],
      [4, 0, { x: 0, y: 0 }],
      [2.5, 90, { x: 40, y: -70 }],
      [0.25, 270, { x: -300, y: 10 }],
      [8, 180, { x: 5, y: 5 }],
    ] as [number, number, Point][]) {
      const a = at(500, 250, zoom, rotation, pan);
      const b = at(1700, 750, zoom, rotation, pan);
      expect(a.x).toBeCloseTo(500, 6);
      expect(a.y).toBeCloseTo(250, 6);
      expect(segmentPixels([a, b])).toBeCloseTo(Math.hypot(1200, 500), 6);
    }
  });

  it('moves the keyboard cursor in thousandths of the width and keeps it on the film', () => {
    const size = { w: 2000, h: 1000 };
    expect(moveCursor({ x: 1000, y: 500 }, 'ArrowRight', false, size)).toEqual({ x: 1004, y: 500 });
    expect(moveCursor({ x: 1000, y: 500 }, 'ArrowUp', true, size)).toEqual({ x: 1000, y: 460 });
    expect(moveCursor({ x: 1, y: 999 }, 'ArrowLeft', false, size)).toEqual({ x: 0, y: 999 });
    expect(moveCursor({ x: 1, y: 999 }, 'ArrowDown', true, size)).toEqual({ x: 1, y: 1000 });
    expect(moveCursor({ x: 1, y: 1 }, 'a', false, size)).toBeNull();
  });

  it('zooms in steps, measures from the keyboard, and Escape clears points before it closes', async () => {
    let closed = 0;
    renderWith(<RadiographViewer src="data:image/png;base64,AA==" alt="Bitewing" onClose={() => (closed += 1)} />, {});
    const user = userEvent.setup();
    const zoomOut = screen.getByRole('button', { name: en['dental.viewer.zoomOut'] });
    await user.click(zoomOut);
    await user.click(zoomOut);
    await user.click(zoomOut);
    expect(screen.getByText('25%')).toBeTruthy();
    expect((zoomOut as HTMLButtonElement).disabled).toBe(true);
    const invert = screen.getByRole('button', { name: en['dental.viewer.invert'] });
    await user.click(invert);
    expect(invert.getAttribute('aria-pressed')).toBe('true');
    expect((screen.getByAltText('Bitewing') as HTMLImageElement).style.filter).toContain('invert(1)');

    await user.click(screen.getByRole('button', { name: en['dental.viewer.measure'] }));
    const layer = screen.getByLabelText(en['dental.viewer.measureHint']);
    layer.focus();
    await user.keyboard('{Enter}{Shift>}{ArrowRight}{/Shift}{Enter}');
    expect(screen.getByText(`${en['dental.viewer.length']}: 0 ${en['dental.viewer.pixels']}`)).toBeTruthy();
    expect(screen.getByText(en['dental.viewer.notCalibrated'])).toBeTruthy();
    await user.keyboard('{Escape}');
    expect(closed).toBe(0);
    expect(screen.getByText(`${en['dental.viewer.length']}: -`)).toBeTruthy();
    await user.keyboard('{Escape}');
    expect(closed).toBe(1);
  });
});

describe('the lab & recall section', () => {
  const stored: LabCase = {
    id: 'c1',
    patient_id: 'p1',
    appointment_id: 'a1',
    case_type: 'crown',
    lab_vendor: 'Lab One',
    sent_at: '2025-03-01',
    due_at: '2025-03-20',
    received_at: null,
    status: 'sent',
    cost: 300,
    note: 'shade A2',
  };

  it('sends the whole stored case with a new status', async () => {
    expect(statusChangeInput(stored, 'in_lab')).toEqual({ ...stored, status: 'in_lab' });
    const h = renderWith(<LabRecallSection patientId="p1" />, {
      get_lab_cases: () => [stored],
      get_patient_recare: () => [],
      upsert_lab_case: (args) => args.input,
    });
    const user = userEvent.setup();
    const status = await screen.findByLabelText(`${en['dental.labCases']} ${en['dental.caseType.crown']}`);
    await user.selectOptions(status, 'in_lab');
    await waitFor(() => expect(h.calls.filter((c) => c.cmd === 'upsert_lab_case')).toHaveLength(1));
    expect(h.calls.find((c) => c.cmd === 'upsert_lab_case')?.args.input).toEqual({ ...stored, status: 'in_lab' });
  });

  it('proposes the due date from the interval until one is typed, and adds a recall', async () => {
    const h = renderWith(<LabRecallSection patientId="p1" />, {
      get_lab_cases: () => [],
      get_patient_recare: () => [],
      upsert_recare: (args) => ({ id: 'r1', ...(args.input as object) }),
    });
    const user = userEvent.setup();
    await screen.findByText(en['dental.noRecare']);
    await user.selectOptions(screen.getByLabelText(en['dental.intervalMonths']), '12');
    const panel = screen.getByText(en['dental.recall']).closest('div') as HTMLElement;
    await user.click(within(panel).getByRole('button', { name: en['dental.addProcedure'] }));
    await waitFor(() => expect(h.calls.filter((c) => c.cmd === 'upsert_recare')).toHaveLength(1));
    expect(h.calls.find((c) => c.cmd === 'upsert_recare')?.args.input).toEqual({
      patient_id: 'p1',
      recare_type: 'hygiene',
      interval_months: 12,
      next_due_at: addMonths(todayText(), 12),
      is_active: true,
    });
  });
});

describe('the dental settings', () => {
  it('edits the imaging types as a draft: duplicates refused, removal confirmed, the list saved as JSON', async () => {
    expect(hasImageType(BUILT_IN_IMAGE_TYPES, ' PANORAMIC ')).toBe(true);
    expect(hasImageType(BUILT_IN_IMAGE_TYPES, 'panoramic 2')).toBe(false);
    const h = renderWith(<DentalTab />, { list_operatories: () => [], save_dental_image_types: () => null });
    const user = userEvent.setup();
    const field = await screen.findByLabelText(en['dental.imageTypes.newLabel']);
    await user.type(field, 'Panoramic{Enter}');
    expect(await screen.findByText(en['dental.imageTypes.duplicate'])).toBeTruthy();
    expect(screen.queryByRole('button', { name: en['common.save'] })).toBeNull();
    await user.clear(field);
    await user.type(field, 'CBCT slice');
    await user.click(screen.getByLabelText(en['dental.imageTypes.diagnosticLabel']));
    const section = screen.getByRole('heading', { name: en['dental.imageTypes.title'] }).closest('section') as HTMLElement;
    await user.click(within(section).getByRole('button', { name: en['common.add'] }));
    expect(screen.getByText('CBCT slice')).toBeTruthy();
    await user.click(screen.getByRole('button', { name: en['dental.imageTypes.removeLabel'].replace('{name}', en['dental.imageType.other']) }));
    const dialog = await screen.findByRole('alertdialog');
    await user.click(within(dialog).getByRole('button', { name: en['common.remove'] }));
    await user.click(screen.getByRole('button', { name: en['common.save'] }));
    await waitFor(() => expect(h.calls.filter((c) => c.cmd === 'save_dental_image_types')).toHaveLength(1));
    const saved = JSON.parse(h.calls.find((c) => c.cmd === 'save_dental_image_types')?.args.typesJson as string);
    expect(saved.map((e: { key?: string; name?: string }) => e.key ?? e.name)).toEqual([
      'bitewing',
      'periapical',
      'panoramic',
      'intraoral_photo',
      'extraoral_photo',
      'CBCT slice',
    ]);
    expect(saved[5]).toEqual({ name: 'CBCT slice', diagnostic: true });
    expect(parseImageTypes('[]')).toEqual([]);
  });

  it('adds an operatory at the end of the list and deletes one after confirming', async () => {
    const rooms = [{ id: 'o1', name: 'Chair 1', is_active: 1, sort_order: 0 }];
    const h = renderWith(<DentalTab />, {
      list_operatories: () => rooms,
      upsert_operatory: (args) => ({ id: 'o2', is_active: 1, ...(args.input as object) }),
      delete_operatory: () => null,
    });
    const user = userEvent.setup();
    await screen.findByText('Chair 1');
    await user.type(screen.getByLabelText(en['dental.operatoryName']), '  Chair 2  {Enter}');
    await waitFor(() => expect(h.calls.filter((c) => c.cmd === 'upsert_operatory')).toHaveLength(1));
    expect(h.calls.find((c) => c.cmd === 'upsert_operatory')?.args.input).toEqual({ name: 'Chair 2', sort_order: 1 });
    await user.click(screen.getByRole('button', { name: en['common.delete'] }));
    const dialog = await screen.findByRole('alertdialog');
    await user.click(within(dialog).getByRole('button', { name: en['common.delete'] }));
    await waitFor(() => expect(h.calls.find((c) => c.cmd === 'delete_operatory')?.args).toEqual({ id: 'o1' }));
  });
});
