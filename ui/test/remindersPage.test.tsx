// The reminders page against a stand-in host: the window asked for, the WhatsApp address and
// messages, marking an entry, and what a patient without a phone can still do.
import { render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MemoryRouter } from 'react-router';
import { afterEach, describe, expect, it } from 'vitest';
import type { ReminderWorklistEntry } from '../src/api/dental';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { RemindersPage, greetingName, reminderMessage, whatsappLink } from '../src/pages/reminders/RemindersPage';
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

const entry = (over: Partial<ReminderWorklistEntry>): ReminderWorklistEntry => ({
  kind: 'appointment',
  id: 'a1',
  patient_id: 'p1',
  patient_name: 'Ana Ruiz',
  patient_phone: '+34 (600) 000-001',
  preferred_channel: 'whatsapp',
  datetime: '2025-03-10T09:30',
  detail: 'checkup',
  reminded_at: null,
  ...over,
});

describe('reminder messages', () => {
  it('keeps only the digits of the phone and greets by the first word of the name', () => {
    expect(whatsappLink('+34 (600) 000-001', 'Hi & bye')).toBe('https://wa.me/34600000001?text=Hi%20%26%20bye');
    for (const [name, first] of [
      ['  Ana María Ruiz', 'Ana'],
      ['Luis', 'Luis'],
      ['   ', ''],
    ]) expect(greetingName(name)).toBe(first);
    const appointment = reminderMessage(entry({}), 'Clínica Norte', 'en', t);
    expect(appointment).toBe('Hi Ana, this is a reminder of your appointment at Clínica Norte on 03/10/2025 at 9:30 AM.');
    const recare = reminderMessage(entry({ kind: 'recare', datetime: '2025-03-09', detail: 'hygiene' }), 'My Practice', 'en', t);
    expect(recare).toBe('Hi Ana, this is a reminder from My Practice that you are due for a visit on 03/09/2025. Please contact us to schedule.');
  });
});

describe('the reminders page', () => {
  it('reads the window chosen, opens WhatsApp then marks, and offers copy and mark without a phone', async () => {
    let list: ReminderWorklistEntry[] = [
      entry({}),
      entry({ kind: 'recare', id: 'r1', patient_name: 'Eva Sanz', patient_phone: null, datetime: '2025-03-09', detail: 'hygiene' }),
    ];
    const opened: string[] = [];
    host = fakeHost({
      get_my_permissions: () => null,
      get_reminder_worklist: () => list,
      'plugin:shell|open': (args) => {
        opened.push(String(args.path));
        return null;
      },
      mark_reminded: (args) => {
        list = list.map((e) => (e.id === args.id ? { ...e, reminded_at: '2025-03-10T08:00:00+00:00' } : e));
        return null;
      },
    });
    render(
      <MemoryRouter>
        <LanguageProvider>
          <ToastProvider>
            <RemindersPage />
          </ToastProvider>
        </LanguageProvider>
      </MemoryRouter>,
    );
    const user = userEvent.setup();
    const ana = (await screen.findByText('Ana Ruiz')).closest('li') as HTMLElement;
    expect(host.calls.find((c) => c.cmd === 'get_reminder_worklist')?.args).toEqual({ windowDays: 3 });
    await user.click(screen.getByRole('button', { name: en['reminders.daysN'].replace('{n}', '7') }));
    await waitFor(() => expect(host?.calls.filter((c) => c.cmd === 'get_reminder_worklist').map((c) => c.args.windowDays)).toEqual([3, 7]));
    expect(screen.getByRole('button', { name: en['reminders.daysNOne'].replace('{n}', '1') })).toBeTruthy();

    const link = within(ana).getByRole('button', { name: en['reminders.whatsapp'] }).getAttribute('data-href');
    await user.click(within(ana).getByRole('button', { name: en['reminders.whatsapp'] }));
    await waitFor(() => expect(host?.calls.find((c) => c.cmd === 'mark_reminded')?.args).toEqual({ kind: 'appointment', id: 'a1' }));
    expect(link).toBe(opened[0]);
    expect(opened[0]).toMatch(/^https:\/\/wa\.me\/34600000001\?text=Hi%20Ana%2C/);
    await waitFor(() => expect(within(ana).getByText(en['reminders.reminded'])).toBeTruthy());
    expect(within(ana).queryByRole('button', { name: en['reminders.markReminded'] })).toBeNull();

    const eva = screen.getByText('Eva Sanz').closest('li') as HTMLElement;
    expect(within(eva).getByText(en['reminders.noPhone'])).toBeTruthy();
    expect((within(eva).getByRole('button', { name: en['reminders.whatsapp'] }) as HTMLButtonElement).disabled).toBe(true);
    expect(within(eva).getByRole('button', { name: en['reminders.whatsapp'] }).getAttribute('data-href')).toBeNull();
    expect((within(eva).getByRole('button', { name: en['reminders.copy'] }) as HTMLButtonElement).disabled).toBe(false);
    await user.click(within(eva).getByRole('button', { name: en['reminders.markReminded'] }));
    await waitFor(() => expect(host?.calls.filter((c) => c.cmd === 'mark_reminded').map((c) => c.args)).toEqual([
      { kind: 'appointment', id: 'a1' },
      { kind: 'recare', id: 'r1' },
    ]));
  });

  it('shows the empty notice, and only the banner after a failed read', async () => {
    host = fakeHost({ get_my_permissions: () => null, get_reminder_worklist: () => [] });
    const { unmount } = render(
      <MemoryRouter>
        <LanguageProvider>
          <ToastProvider>
            <RemindersPage />
          </ToastProvider>
        </LanguageProvider>
      </MemoryRouter>,
    );
    expect(await screen.findByText(en['reminders.emptyTitle'])).toBeTruthy();
    unmount();
    host.remove();
    host = fakeHost({
      get_my_permissions: () => null,
      get_reminder_worklist: () => {
        throw 'database is locked';
      },
    });
    render(
      <MemoryRouter>
        <LanguageProvider>
          <ToastProvider>
            <RemindersPage />
          </ToastProvider>
        </LanguageProvider>
      </MemoryRouter>,
    );
    expect(await screen.findByText('database is locked')).toBeTruthy();
    await waitFor(() => expect(document.querySelector('.load-failed-banner')).not.toBeNull());
    expect(screen.queryByText(en['reminders.emptyTitle'])).toBeNull();
  });
});
