import { act, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { exportFileName, filterLogs, localDayBound } from '../src/pages/settings/LogsTab';
import { SettingsPage } from '../src/pages/settings/SettingsPage';
import { AuthProvider } from '../src/shell/auth/AuthProvider';
import { AuthSession } from '../src/shell/auth/session';
import { AccessProvider } from '../src/shell/providers/AccessProvider';
import { BrandingProvider } from '../src/shell/providers/BrandingProvider';
import { ConfirmDialogProvider } from '../src/shell/providers/ConfirmDialogProvider';
import { OrganizationProvider } from '../src/shell/providers/OrganizationProvider';
import { ToastProvider } from '../src/shell/providers/ToastProvider';
import type { AppLogEntry } from '../src/shell/generated/commands';
import { readCatalogue } from '../scripts/catalogue-files.mjs';
import { appHost } from './appHost';
import type { CommandHandler, FakeHost } from './fakeHost';

const en = readCatalogue('en');
const es = readCatalogue('es');
const at = (y: number, mo: number, d: number, h = 0, mi = 0, s = 0, ms = 0) => new Date(y, mo - 1, d, h, mi, s, ms).toISOString();
const entry = (timestamp: string, message: string, level = 'info', data?: unknown) => ({ timestamp, level, message, data }) as AppLogEntry;

describe('log filters by day', () => {
  it('takes local days, the whole of the last one, and refuses days the calendar lacks', () => {
    expect(localDayBound('2024-02-30', false)).toBeNull();
    expect(localDayBound('2024-3-1', false)).toBeNull();
    expect(localDayBound('2024-03-10', false)).toBe(new Date(2024, 2, 10).getTime());
    expect(localDayBound('2024-03-10', true)).toBe(new Date(2024, 2, 10, 23, 59, 59, 999).getTime());
    const entries = [
      entry(at(2024, 3, 8, 23, 59, 59, 999), 'before'),
      entry(at(2024, 3, 9, 0, 0, 0, 0), 'first moment'),
      entry(at(2024, 3, 10, 23, 59, 59, 999), 'last moment', 'error', { code: 'DISK_FULL' }),
      entry(at(2024, 3, 11), 'after'),
    ];
    expect(filterLogs(entries, 'all', '', { from: '2024-03-09', to: '2024-03-10' }).map((e) => e.message)).toEqual(['last moment', 'first moment']);
    expect(filterLogs(entries, 'all', '', { to: '2024-03-08' }).map((e) => e.message)).toEqual(['before']);
    expect(filterLogs(entries, 'all', 'disk_full').map((e) => e.message)).toEqual(['last moment']);
    expect(filterLogs(entries, 'all', '', { from: 'not a day' })).toHaveLength(4);
  });

  it('names the export after today in UTC', () => {
    expect(exportFileName(new Date('2026-12-18T23:30:00-06:00'))).toBe('kalvoro-logs-2026-12-19.json');
  });
});

describe('settings tools in the page', () => {
  let host: FakeHost;
  beforeEach(() => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
  });
  afterEach(() => {
    host?.remove();
    vi.restoreAllMocks();
  });

  async function mount(handlers: Record<string, CommandHandler>, path: string) {
    host = appHost({ remembered: true, handlers });
    const session = new AuthSession();
    await session.start();
    await act(async () => {
      render(
        <MemoryRouter initialEntries={[path]}>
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

  it('chooses the acquisition folder in the folder chooser and saves it; a cancelled chooser changes nothing', async () => {
    let answer: string | null = null;
    await mount({
      get_branding: () => ({ practice_name: 'Sonrisa', acquisition_folder: '' }),
      save_branding: () => null,
      'plugin:dialog|open': () => answer,
    }, '/settings?tab=branding');
    const user = userEvent.setup();
    const field = (await screen.findByLabelText(en['branding.acquisitionFolderTitle'])) as HTMLInputElement;
    await user.click(screen.getByRole('button', { name: en['branding.acquisitionFolderChoose'] }));
    await waitFor(() => expect(calls('plugin:dialog|open')).toHaveLength(1));
    expect(calls('plugin:dialog|open')[0]).toMatchObject({ options: { directory: true, multiple: false } });
    expect(field.value).toBe('');
    answer = '/srv/sensor/captures';
    await user.click(screen.getByRole('button', { name: en['branding.acquisitionFolderChoose'] }));
    await waitFor(() => expect(field.value).toBe('/srv/sensor/captures'));
    await user.click(screen.getAllByRole('button', { name: en['branding.saveChanges'] })[0]);
    await waitFor(() => expect(calls('save_branding')).toEqual([{ branding: { acquisition_folder: '/srv/sensor/captures' } }]));
  });

  it('exports every log entry as indented JSON to the chosen file, and nothing when the dialog is cancelled', async () => {
    const logs = [entry(at(2026, 12, 1, 9), 'Application started'), entry(at(2026, 12, 2, 9), 'Backend startup error', 'error')];
    let path: string | null = null;
    await mount({ load_app_logs: () => logs, 'plugin:dialog|save': () => path, write_text_file_to_path: () => null }, '/settings?tab=logs');
    const user = userEvent.setup();
    await screen.findByText('Application started');
    await user.click(screen.getByRole('button', { name: en['common.export'] }));
    await waitFor(() => expect(calls('plugin:dialog|save')).toHaveLength(1));
    expect(calls('plugin:dialog|save')[0]).toMatchObject({ options: { filters: [{ name: 'JSON', extensions: ['json'] }] } });
    expect(calls('write_text_file_to_path')).toHaveLength(0);
    path = '/home/ana/kalvoro-logs.json';
    await user.click(screen.getByRole('button', { name: en['common.export'] }));
    await waitFor(() => expect(calls('write_text_file_to_path')).toHaveLength(1));
    const written = calls('write_text_file_to_path')[0] as { path: string; contents: string };
    expect(written.path).toBe(path);
    expect(JSON.parse(written.contents)).toHaveLength(2);
    expect(written.contents).toContain('\n  {');
    expect(await screen.findByText(en['settings.logsExportSuccess'])).toBeTruthy();

    await user.type(screen.getByLabelText(en['settings.logsFrom']), '02/12/2026');
    await user.tab();
    expect(await screen.findByRole('button', { name: en['settings.logsClearDates'] })).toBeTruthy();
  });

  it('shows each log entry at its local time to the second and its level in the interface language', async () => {
    localStorage.setItem('language', 'es');
    const logs = [entry(at(2026, 12, 29, 6, 19, 7), 'Sincronización iniciada', 'warn'), entry(at(2026, 12, 29, 14, 5, 42), 'Copia hecha', 'debug')];
    await mount({ load_app_logs: () => logs }, '/settings?tab=logs');
    await screen.findByText('Copia hecha');
    const rows = [...document.querySelectorAll('.log-entry')].map((li) => [li.querySelector('time')?.textContent, li.querySelector('.log-level')?.textContent]);
    expect(rows).toEqual([
      ['29/12/2026 2:05:42 p. m.', es['settings.logsLevelDebug']],
      ['29/12/2026 6:19:07 a. m.', es['settings.logsLevelWarn']],
    ]);
    // The machine form stays in the element for what reads it.
    expect(document.querySelector('.log-entry time')?.getAttribute('dateTime')).toBe(logs[1]!.timestamp);
    const levels = [...(screen.getByLabelText(es['settings.logsLevel']) as HTMLSelectElement).options].map((o) => o.textContent);
    expect(levels).toEqual(['settings.logsLevelAll', 'settings.logsLevelError', 'settings.logsLevelWarn', 'settings.logsLevelInfo', 'settings.logsLevelDebug'].map((k) => es[k]));
  });
});
