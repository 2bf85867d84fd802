import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { describeSchedule, folderOfPath, formatBackupSize, integritySound, parseSlotTime, parseWhole, phaseLabel, resultBadge } from '../src/pages/settings/backupText';
import { SettingsPage } from '../src/pages/settings/SettingsPage';
import { AuthProvider } from '../src/shell/auth/AuthProvider';
import { AuthSession } from '../src/shell/auth/session';
import { emit } from '../src/shell/bridge';
import { AccessProvider } from '../src/shell/providers/AccessProvider';
import { BrandingProvider } from '../src/shell/providers/BrandingProvider';
import { ConfirmDialogProvider } from '../src/shell/providers/ConfirmDialogProvider';
import { OrganizationProvider } from '../src/shell/providers/OrganizationProvider';
import { ToastProvider } from '../src/shell/providers/ToastProvider';
import { readCatalogue } from '../scripts/catalogue-files.mjs';
import { appHost } from './appHost';
import type { CommandHandler, FakeHost } from './fakeHost';

const en = readCatalogue('en') as Record<string, string>;
const t = (key: string) => en[key] ?? key;

describe('backup tab rules', () => {
  it.each([
    ['/home/ana/exports/kalvoro_backup.db', '/home/ana/exports'],
    ['C:\\Users\\Ana\\Backups\\kalvoro_backup.db', 'C:\\Users\\Ana\\Backups'],
    ['D:\\mixed/dir\\file.db', 'D:\\mixed/dir'],
    ['kalvoro_backup.db', 'kalvoro_backup.db'],
  ])('sends the folder of %s', (path, folder) => {
    expect(folderOfPath(path)).toBe(folder);
  });

  it.each([
    [0, '0 bytes'],
    [1023, '1023 bytes'],
    [1024, '1.00 KB'],
    [1048576, '1.00 MB'],
    [1.5 * 1073741824, '1.50 GB'],
  ])('formats %d bytes as %s', (n, text) => {
    expect(formatBackupSize(n)).toBe(text);
  });

  it.each([
    ['02:00', { hour: 2, minute: 0 }],
    ['9:05', { hour: 9, minute: 5 }],
    ['23:59', { hour: 23, minute: 59 }],
    ['24:00', null],
    ['12:5', null],
    ['12:60', null],
    ['123:00', null],
    ['ab:cd', null],
  ])('reads the time %s', (text, parsed) => {
    expect(parseSlotTime(text)).toEqual(parsed);
  });

  it('accepts whole numbers within the bounds only', () => {
    expect([parseWhole('1', 1, 28), parseWhole('28', 1, 28), parseWhole('29', 1, 28), parseWhole('0', 1, 28), parseWhole('2.5', 1, 28), parseWhole('', 1, 28)]).toEqual([1, 28, null, null, null, null]);
  });

  it('describes each kind of schedule, with the day defaults', () => {
    expect(describeSchedule({ schedule_kind: 'daily', schedule_hour: 2, schedule_minute: 0 }, t)).toBe('Every day at 02:00');
    expect(describeSchedule({ schedule_kind: 'weekly', schedule_hour: 14, schedule_minute: 5, schedule_day_of_week: 0 }, t)).toBe('Every Sunday at 14:05');
    expect(describeSchedule({ schedule_kind: 'weekly', schedule_hour: 14, schedule_minute: 5, schedule_day_of_week: null }, t)).toBe('Every Monday at 14:05');
    expect(describeSchedule({ schedule_kind: 'monthly', schedule_hour: 0, schedule_minute: 30 }, t)).toBe('On day 1 of each month at 00:30');
  });

  it.each([
    ['success', 'Success', 'success'],
    ['integrity_failed', 'Database corruption detected', 'danger'],
    ['destination_unavailable', 'Destination unavailable', 'warning'],
    ['write_failed', 'Write failed', 'danger'],
    [null, 'No runs yet', 'neutral'],
    ['  disk_gone ', 'disk_gone', 'danger'],
    ['   ', 'Unknown', 'danger'],
  ])('shows the result %s as %s', (result, label, tone) => {
    const b = resultBadge(result);
    expect([b.key ? t(b.key) : b.text, b.tone]).toEqual([label, tone]);
  });

  it('labels known phases and capitalises unknown ones; "OK" with a line feed is sound', () => {
    expect(phaseLabel('Pruning old backups', t)).toBe('Pruning old backups');
    expect(phaseLabel('copying attachments', t)).toBe('Copying attachments');
    expect(integritySound('OK\n')).toBe(true);
    expect(integritySound('row 3 missing')).toBe(false);
  });
});

const SETTINGS = {
  enabled: true, destination_path: '/mnt/nas', schedule_kind: 'daily', schedule_hour: 2, schedule_minute: 0,
  schedule_day_of_week: null, schedule_day_of_month: null, retention_count: 7, last_backup_at: null, last_attempt_at: null,
  last_backup_path: null, last_backup_size_bytes: null, last_backup_result: null, last_backup_error: null, updated_at: '2026-03-01 10:00:00',
};

const backupRow = (i: number) => ({
  filename: `kalvoro_backup_2026030${Math.floor(i / 10)}_10${String(i % 10).padStart(2, '0')}00.db`,
  created_at: '2026-03-01 10:00:00', size_bytes: 2048, size_formatted: '2.00 KB',
});

describe('backup tab', () => {
  let host: FakeHost;
  beforeEach(() => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
  });
  afterEach(() => {
    host?.remove();
    vi.restoreAllMocks();
  });

  async function mount(handlers: Record<string, CommandHandler>) {
    host = appHost({
      remembered: true,
      handlers: {
        list_backups: () => [],
        get_backup_directory: () => '/data/backups',
        get_database_info: () => ({ filename: 'personal.db', created_at: '2026-03-01 09:00:00', size_bytes: 4096, size_formatted: '4.00 KB' }),
        has_sample_data: () => false,
        get_backup_settings: () => SETTINGS,
        list_backups_at_path: () => [],
        ...handlers,
      },
    });
    const session = new AuthSession();
    await session.start();
    await act(async () => {
      render(
        <MemoryRouter initialEntries={['/settings?tab=backup']}>
          <LanguageProvider>
            <ToastProvider>
              <ConfirmDialogProvider>
                <BrandingProvider>
                  <AuthProvider session={session}>
                    <OrganizationProvider>
                      <AccessProvider userId="u1">
                        <SettingsPage />
                      </AccessProvider>
                    </OrganizationProvider>
                  </AuthProvider>
                </BrandingProvider>
              </ConfirmDialogProvider>
            </ToastProvider>
          </LanguageProvider>
        </MemoryRouter>,
      );
    });
  }
  const calls = (cmd: string) => host.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

  it('enables saving for a changed retention, keeps "Back up now" off until saved, and sends only the day the kind uses', async () => {
    await mount({
      set_backup_settings: (args) => ({ ...SETTINGS, ...(args.input as object) }),
    });
    const keep = await screen.findByLabelText(en['backup.auto.keepLast']);
    const save = screen.getByRole('button', { name: en['backup.auto.saveSettings'] });
    const now = screen.getByRole('button', { name: en['backup.auto.backUpNow'] });
    expect(save.hasAttribute('disabled')).toBe(true);
    expect(now.hasAttribute('disabled')).toBe(false);
    const user = userEvent.setup();
    await user.clear(keep);
    await user.type(keep, '8');
    expect((keep as HTMLInputElement).value).toBe('8');
    expect(save.hasAttribute('disabled')).toBe(false);
    expect(now.hasAttribute('disabled')).toBe(true);
    expect(now.getAttribute('title')).toBe(en['backup.auto.saveFirst']);

    await user.selectOptions(screen.getByLabelText(en['backup.auto.frequency']), 'weekly');
    const time = screen.getByLabelText(en['backup.auto.time']) as HTMLInputElement;
    expect(time.value).toBe('2:00 AM');
    // A time that is none is refused on the field, never saved as the last one that was.
    await user.clear(time);
    await user.type(time, '24:00');
    await user.click(save);
    expect(time.nextElementSibling?.textContent).toBe(en['entry.timeFormat']);
    expect(calls('set_backup_settings')).toEqual([]);
    await user.clear(time);
    await user.type(time, '0330');
    await user.click(save);
    await waitFor(() => expect(calls('set_backup_settings')).toHaveLength(1));
    expect(calls('set_backup_settings')[0]).toEqual({
      input: { enabled: true, destination_path: '/mnt/nas', schedule_kind: 'weekly', schedule_hour: 3, schedule_minute: 30, schedule_day_of_week: 1, schedule_day_of_month: null, retention_count: 8 },
    });
    expect(await screen.findByText(en['backup.auto.msg.settingsSaved'])).toBeTruthy();
    expect(now.hasAttribute('disabled')).toBe(false);
  });

  it('runs a backup now, shows the pruned count only when there is one, and follows scheduled runs without losing edits', async () => {
    let pruned = 0;
    await mount({
      run_backup_now: () => ({ success: true, filename: 'kalvoro_backup_20260301_100000.db', path: '/mnt/nas/x.db', size_bytes: 10, sha256: 'ab', manifest_path: '/mnt/nas/x.db.manifest.json', pruned, ran_at: '2026-03-01T10:00:00+00:00' }),
    });
    const user = userEvent.setup();
    await user.click(await screen.findByRole('button', { name: en['backup.auto.backUpNow'] }));
    expect(await screen.findByText('Backup complete: kalvoro_backup_20260301_100000.db')).toBeTruthy();
    pruned = 2;
    await user.click(screen.getByRole('button', { name: en['backup.auto.backUpNow'] }));
    expect(await screen.findByText('Backup complete: kalvoro_backup_20260301_100000.db (2 older backups pruned)')).toBeTruthy();

    const keep = screen.getByLabelText(en['backup.auto.keepLast']);
    await user.clear(keep);
    await user.type(keep, '9');
    host.on('get_backup_settings', () => ({ ...SETTINGS, last_backup_at: '2026-03-02T02:00:00+00:00', last_backup_result: 'success' }));
    await act(async () => {
      emit('backup-event', { kind: 'success', message: 'Backup complete: b.db (1.50 GB)', timestamp: 'x', filename: 'b.db', size_bytes: 1.5 * 1073741824, error: null });
    });
    expect(await screen.findByText('Backup complete: b.db (1.50 GB)')).toBeTruthy();
    await waitFor(() => expect(screen.getByText(en['backup.auto.result.success'])).toBeTruthy());
    expect((screen.getByLabelText(en['backup.auto.keepLast']) as HTMLInputElement).value).toBe('9');

    // A scheduled run's failure is told by its kind, whatever its message says.
    const failure = (message: string, errorKind: string) => act(async () => {
      emit('backup-event', { kind: 'failure', message, timestamp: 'x', filename: null, size_bytes: null, error: 'nowhere to copy to', error_kind: errorKind });
    });
    await failure('Backup failed: nowhere to copy to', 'skipped');
    expect(await screen.findByText('Backup skipped: nowhere to copy to')).toBeTruthy();
    await failure('Backup skipped: nowhere to copy to', 'not_found');
    expect(await screen.findByText('Backup failed: nowhere to copy to')).toBeTruthy();
  });

  it('pages 23 backups by 10 and sends the folder of the export path', async () => {
    await mount({
      list_backups: () => Array.from({ length: 23 }, (_, i) => backupRow(i)),
      export_backup: (args) => ({ success: true, filename: 'kalvoro_backup_x.db', path: `${args.destinationPath as string}\\kalvoro_backup_x.db`, size_bytes: 1 }),
      'plugin:dialog|save': () => 'C:\\Users\\Ana\\Backups\\mine.db',
    });
    const list = await screen.findByRole('list', { name: en['backup.availableBackups'] });
    expect(within(list).getAllByRole('listitem')).toHaveLength(10);
    const pager = screen.getAllByRole('navigation', { name: en['backup.pagination'] })[0];
    const user = userEvent.setup();
    await user.click(within(pager).getByRole('button', { name: en['common.next'] }));
    await user.click(within(pager).getByRole('button', { name: en['common.next'] }));
    expect(within(screen.getByRole('list', { name: en['backup.availableBackups'] })).getAllByRole('listitem')).toHaveLength(3);

    await user.click(screen.getByRole('button', { name: en['backup.exportToFile'] }));
    await waitFor(() => expect(calls('export_backup')).toEqual([{ destinationPath: 'C:\\Users\\Ana\\Backups' }]));
  });

  it('asks once about a backup without provenance, and a second refusal is only reported', async () => {
    await mount({
      list_backups: () => [backupRow(1)],
      restore_backup: () => {
        throw 'RESTORE_UNVERIFIED_PROVENANCE: This backup was made by an older version.';
      },
    });
    const user = userEvent.setup();
    await user.click(await screen.findByRole('button', { name: en['backup.restore'] }));
    let dialog = await screen.findByRole('alertdialog');
    await user.click(within(dialog).getByRole('button', { name: en['backup.confirmRestore'] }));
    dialog = await screen.findByRole('alertdialog', { name: en['backup.unverifiedTitle'] });
    await user.click(within(dialog).getByRole('button', { name: en['backup.restoreAnyway'] }));
    await waitFor(() => expect(calls('restore_backup')).toHaveLength(2));
    expect(calls('restore_backup')).toEqual([
      { filename: backupRow(1).filename, acknowledgeUnverified: false },
      { filename: backupRow(1).filename, acknowledgeUnverified: true },
    ]);
    expect(await screen.findByText(/Failed to restore backup: RESTORE_UNVERIFIED_PROVENANCE/)).toBeTruthy();
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });
});
