// The documents page against a stand-in host: the list with its categories and patients, an upload
// that sends the picked file's base64 text untouched, the size limit at exactly 100 MiB, the download
// through the save dialog, the details form that sends only what changed, and the page's own rules
// for categories, sizes and upload times.
import { render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it } from 'vitest';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { DocumentsPage } from '../src/pages/documents/DocumentsPage';
import {
  categoryColor,
  categoryLabel,
  changedDetails,
  DEFAULT_CATEGORIES,
  formatSize,
  parseCategories,
  uploadedDate,
} from '../src/pages/documents/documentModel';
import { ConfirmDialogProvider } from '../src/shell/providers/ConfirmDialogProvider';
import { ToastProvider } from '../src/shell/providers/ToastProvider';
import { fakeHost, type CommandHandler, type FakeHost, patientRegister } from './fakeHost';
import { readCatalogue } from '../scripts/catalogue-files.mjs';

const en = readCatalogue('en');
const t = (key: string) => en[key] ?? key;
let host: FakeHost | null = null;
afterEach(() => {
  host?.remove();
  host = null;
});

const doc = (over: Record<string, unknown>) => ({
  id: 'd1',
  patient_id: 'p1',
  record_id: null,
  appointment_id: null,
  filename: 'd1_labpdf.pdf',
  original_filename: 'lab.pdf',
  file_type: 'pdf',
  file_size: 1536,
  mime_type: null,
  category: 'lab_results',
  description: 'Fasting glucose',
  uploaded_at: '2024-05-01 13:45:07',
  attachment_id: 'a1',
  sha256: 'f'.repeat(64),
  ...over,
});

function renderPage(handlers: Record<string, CommandHandler>) {
  host = fakeHost({
    get_my_permissions: () => null,
    ...patientRegister([{ id: 'p1', first_name: 'Ana', last_name: 'Ruiz' }]),
    get_documents: (args) => {
      const docs = [doc({}), doc({ id: 'd2', patient_id: 'gone', original_filename: 'xray.png', file_type: 'image', category: 'custom-id', description: null })];
      if ((args.page as { limit: number }).limit === 1) return { documents: [], total: docs.length };
      return { documents: docs, total: docs.length };
    },
    ...handlers,
  });
  render(
    <MemoryRouter initialEntries={['/documents']}>
      <LanguageProvider>
        <ToastProvider>
          <ConfirmDialogProvider>
            <DocumentsPage />
          </ConfirmDialogProvider>
        </ToastProvider>
      </LanguageProvider>
    </MemoryRouter>,
  );
  return host;
}

describe('the documents page', () => {
  it('lists documents with their category, patient and size', async () => {
    renderPage({});
    const first = (await screen.findByText('lab.pdf')).closest('li')!;
    expect(within(first).getByText(t('documents.labResults'))).toBeTruthy();
    expect(within(first).getByText('1.5 KB')).toBeTruthy();
    expect(await within(first).findByText(`${t('documents.patient')}: Ana Ruiz`)).toBeTruthy();
    const second = screen.getByText('xray.png').closest('li')!;
    expect(within(second).getByText('custom-id')).toBeTruthy();
    expect(within(second).getByText(`${t('documents.patient')}: ${t('documents.unknownPatient')}`)).toBeTruthy();
    expect(screen.getByText(t('documents.storedCount').replace('{count}', '2'))).toBeTruthy();
  });

  it('uploads the picked file as its base64 text, and refuses a file over the limit before sending', async () => {
    const uploads: Array<Record<string, unknown>> = [];
    let size = 104_857_601;
    const h = renderPage({
      'plugin:dialog|open': () => '/home/u/scan.pdf',
      read_picked_file: () => ({ file_name: 'scan.pdf', mime: 'application/pdf', base64: 'JVBERg==', byte_len: size }),
      upload_document: (args) => {
        uploads.push(args.input as Record<string, unknown>);
        return doc({ id: 'd3' });
      },
    });
    const user = userEvent.setup();
    await user.click((await screen.findAllByRole('button', { name: t('documents.addDocument') }))[0]!);
    const dialog = await screen.findByRole('dialog');
    await user.click(within(dialog).getByRole('button', { name: t('documents.clickToSelect') }));
    expect(await within(dialog).findByText(t('documents.fileTooLarge'))).toBeTruthy();
    expect((within(dialog).getByRole('button', { name: t('documents.addDocument') }) as HTMLButtonElement).disabled).toBe(true);

    size = 104_857_600;
    await user.click(within(dialog).getByRole('button', { name: t('documents.clickToSelect') }));
    expect(await within(dialog).findByText('scan.pdf')).toBeTruthy();
    await user.selectOptions(within(dialog).getByLabelText(t('documents.category')), 'consent');
    await user.type(within(dialog).getByLabelText(t('documents.descriptionOptional')), '  Signed  ');
    await user.click(within(dialog).getByRole('button', { name: t('documents.addDocument') }));
    await waitFor(() => expect(uploads).toHaveLength(1));
    expect(uploads[0]).toEqual({
      patient_id: null,
      record_id: null,
      appointment_id: null,
      original_filename: 'scan.pdf',
      file_data: 'JVBERg==',
      mime_type: null,
      category: 'consent',
      description: 'Signed',
    });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(h.calls.filter((c) => c.cmd === 'get_documents').length).toBeGreaterThan(2);
  });

  it('downloads through the save dialog and never asks for the bytes', async () => {
    const saved: Array<Record<string, unknown>> = [];
    const h = renderPage({
      'plugin:dialog|save': (args) => {
        expect((args.options as { defaultPath: string }).defaultPath).toBe('lab.pdf');
        return '/home/u/Downloads/lab.pdf';
      },
      save_document_to_path: (args) => {
        saved.push(args);
        return null;
      },
    });
    const user = userEvent.setup();
    await user.click(await screen.findByRole('button', { name: `${t('documents.download')} lab.pdf` }));
    await waitFor(() => expect(saved).toEqual([{ id: 'd1', path: '/home/u/Downloads/lab.pdf' }]));
    expect(h.calls.some((c) => c.cmd === 'get_document_data')).toBe(false);
  });

  it('saves the details form with the changed fields only', async () => {
    const updates: Array<Record<string, unknown>> = [];
    renderPage({
      update_document: (args) => {
        updates.push(args);
        return doc({});
      },
    });
    const user = userEvent.setup();
    await user.click(await screen.findByRole('button', { name: `${t('common.edit')} lab.pdf` }));
    let dialog = await screen.findByRole('dialog');
    await user.click(within(dialog).getByRole('button', { name: t('common.save') }));
    await waitFor(() => expect(updates).toEqual([{ id: 'd1' }]));

    await user.click(await screen.findByRole('button', { name: `${t('common.edit')} lab.pdf` }));
    dialog = await screen.findByRole('dialog');
    const description = within(dialog).getByLabelText(t('documents.descriptionOptional'));
    await user.clear(description);
    await user.type(description, 'Repeat test ');
    await user.click(within(dialog).getByRole('button', { name: t('common.save') }));
    await waitFor(() => expect(updates[1]).toEqual({ id: 'd1', description: 'Repeat test' }));
  });
});

describe('the documents page rules', () => {
  it('reads the practice list of categories', () => {
    expect(parseCategories(null)).toEqual(DEFAULT_CATEGORIES);
    expect(parseCategories('  ')).toEqual(DEFAULT_CATEGORIES);
    expect(parseCategories('{not json')).toEqual(DEFAULT_CATEGORIES);
    expect(parseCategories('{"a":1}')).toEqual(DEFAULT_CATEGORIES);
    expect(parseCategories('[]')).toEqual([]);
    expect(parseCategories([])).toEqual([]);
    expect(parseCategories('[{"key":"general"},{"name":"Dental x-rays","color":"blue"},{"color":"red"},{"key":""}]')).toEqual([
      { key: 'general', name: null, color: 'gray' },
      { key: null, name: 'Dental x-rays', color: 'blue' },
    ]);
  });

  it('labels and colours category ids', () => {
    const list = parseCategories('[{"name":"Scans","color":"purple"}]');
    expect(categoryLabel('', list, t)).toBe(t('documents.general'));
    expect(categoryLabel('Scans', list, t)).toBe('Scans');
    expect(categoryLabel('imaging', list, t)).toBe(t('documents.imagingXray'));
    expect(categoryLabel('old-one', list, t)).toBe('old-one');
    expect(categoryColor('Scans', list)).toBe('purple');
    expect(categoryColor('imaging', list)).toBe('purple');
    expect(categoryColor('old-one', list)).toBe('gray');
  });

  it('writes sizes and reads upload times', () => {
    expect([0, 1, 1023, 1536, 2_097_152, 104_857_600, 3 * 1024 ** 3].map(formatSize)).toEqual([
      '0 B',
      '1 B',
      '1023 B',
      '1.5 KB',
      '2 MB',
      '100 MB',
      '3 GB',
    ]);
    expect(uploadedDate('2024-03-01 23:30:00').toISOString()).toBe('2024-03-01T23:30:00.000Z');
    expect(uploadedDate('2024-03-01T23:30:00+00:00').toISOString()).toBe('2024-03-01T23:30:00.000Z');
    expect(changedDetails({ category: 'general', description: 'a' }, { category: 'general', description: ' a ' })).toEqual({});
  });
});
