// The bell and the notification history against a stand-in host: the badge, the newest fifteen and
// the link with the rest, opening and dismissing entries, clearing all while an assignment waits, the
// scan and purge at sign-in and at a language change, answering an assignment from the bell, failed backups reported once per key, and the
// history's status, category, search and pages.
import { updateAppointment } from '../src/api/appointments';
import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MemoryRouter, Route, Routes } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Notification } from '../src/api/notifications';
import { LanguageProvider, useLanguage } from '../src/i18n/LanguageProvider';
import { NotificationsHistoryPage, notificationStatus, searchNotifications } from '../src/pages/notifications/NotificationsHistoryPage';
import { AuthProvider } from '../src/shell/auth/AuthProvider';
import { AuthSession } from '../src/shell/auth/session';
import { emit } from '../src/shell/bridge';
import { NotificationCenter } from '../src/shell/frame/NotificationCenter';
import { badgeText, internalRoute, notificationAge, notificationCategory } from '../src/shell/frame/notificationTexts';
import { ToastProvider } from '../src/shell/providers/ToastProvider';
import { readCatalogue } from '../scripts/catalogue-files.mjs';
import { appHost } from './appHost';
import { failWith, type CommandHandler, type FakeHost } from './fakeHost';

const en = readCatalogue('en') as Record<string, string>;

const notice = (i: number, over: Partial<Notification> = {}): Notification => ({
  id: `n${String(i).padStart(2, '0')}`,
  user_id: 'u1',
  notification_type: 'low_stock',
  title: `Notice ${i}`,
  message: `Message ${i}`,
  entity_type: 'inventory_item',
  entity_id: `i${i}`,
  action_url: '/inventory',
  is_read: 0,
  is_dismissed: 0,
  created_at: new Date(Date.UTC(2026, 2, 1, 0, i)).toISOString(),
  read_at: null,
  expires_at: null,
  priority: 'normal',
  metadata: null,
  ...over,
});

describe('notice texts', () => {
  it('files types under categories, writes ages and badge counts, and follows only routes of the interface', () => {
    expect(['followup_reminder', 'recare_reminder', 'appointment_reminder', 'overdue_invoice', 'low_stock', 'expiring_lot', 'inventory_shortfall', 'org_sync_failed', 'something_new'].map(notificationCategory)).toEqual([
      'clinical', 'clinical', 'clinical', 'billing', 'inventory', 'inventory', 'inventory', 'system', 'system',
    ]);
    const now = Date.parse('2026-03-10T12:00:00Z');
    expect(['2026-03-10T11:59:30Z', '2026-03-10T11:15:00Z', '2026-03-10T02:00:00Z', '2026-03-07T12:00:00Z'].map((c) => notificationAge(c, now, 'en', 'Just now'))).toEqual([
      'Just now', '45m', '10h', '3d',
    ]);
    expect(notificationAge('2026-02-01T12:00:00Z', now, 'en', 'Just now')).toBe('02/01/2026');
    expect(notificationAge('2026-02-01T12:00:00Z', now, 'es', 'Justo ahora')).toBe('01/02/2026');
    expect([0, 9, 10, 250].map(badgeText)).toEqual(['0', '9', '9+', '9+']);
    expect(['/inventory', '/patients/p1?tab=followups', '//evil.test/x', 'https://evil.test', '/\\evil', null].map(internalRoute)).toEqual([
      '/inventory', '/patients/p1?tab=followups', null, null, null, null,
    ]);
    expect(notificationStatus({ is_read: 1, is_dismissed: 1 })).toBe('dismissed');
    expect(searchNotifications([notice(1, { title: 'Low stock: Gloves' }), notice(2)], '  GLOVES ').map((n) => n.id)).toEqual(['n01']);
  });
});

function LanguageSwitch() {
  const { setLanguage } = useLanguage();
  return (
    <button type="button" onClick={() => setLanguage('es')}>
      switch-language
    </button>
  );
}

describe('the bell', () => {
  let host: FakeHost;
  beforeEach(() => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
  });
  afterEach(() => {
    host?.remove();
    vi.restoreAllMocks();
  });

  async function mount(handlers: Record<string, CommandHandler>, path = '/') {
    host = appHost({
      remembered: true,
      handlers: {
        run_notification_scans: () => ({}),
        cleanup_old_notifications: () => 0,
        get_backup_settings: () => ({ last_backup_result: null }),
        ...handlers,
      },
    });
    const session = new AuthSession();
    await session.start();
    await act(async () => {
      render(
        <MemoryRouter initialEntries={[path]}>
          <LanguageProvider>
            <ToastProvider>
              <AuthProvider session={session}>
                <LanguageSwitch />
                <NotificationCenter />
                <Routes>
                  <Route path="/" element={<p>home</p>} />
                  <Route path="/inventory" element={<p>inventory page</p>} />
                  <Route path="/notifications" element={<p>history page</p>} />
                </Routes>
              </AuthProvider>
            </ToastProvider>
          </LanguageProvider>
        </MemoryRouter>,
      );
    });
  }
  const calls = (cmd: string) => host.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

  it('shows the newest fifteen, the count left out, and a badge of 9+', async () => {
    const list = Array.from({ length: 19 }, (_, i) => notice(19 - i));
    await mount({ get_notifications: () => list, get_notification_count: () => ({ total: 19, unread: 12 }) });
    const bell = await screen.findByRole('button', { name: `${en['notifications.title']} (12)` });
    expect(within(bell).getByText('9+')).toBeTruthy();
    await userEvent.click(bell);
    const panel = await screen.findByRole('region', { name: en['notifications.bellPanel'] });
    expect(within(panel).getAllByRole('listitem')).toHaveLength(15);
    expect(within(panel).getByText('Notice 19')).toBeTruthy();
    expect(within(panel).queryByText('Notice 4')).toBeNull();
    expect(within(panel).getByRole('link', { name: 'View all notifications (4 more)' })).toBeTruthy();
    expect(calls('run_notification_scans')).toEqual([{ userId: 'u1', language: 'en' }]);
    expect(calls('cleanup_old_notifications')).toEqual([{ daysOld: 30 }]);
  });

  // After the first read, each new notice is announced on the desktop; a burst of them (the scan after
  // sample data is loaded raises twenty at once) is one announcement that counts them.
  it('announces a few new notices one by one and a burst of them once, counted', async () => {
    const shown: Array<{ title: string; body?: string }> = [];
    class DesktopNotice {
      static permission = 'granted';
      static requestPermission = async () => 'granted';
      constructor(title: string, options?: { body?: string }) {
        shown.push({ title, body: options?.body });
      }
    }
    const previous = (globalThis as { Notification?: unknown }).Notification;
    (globalThis as { Notification?: unknown }).Notification = DesktopNotice;
    try {
      let list = [notice(1)];
      await mount({ get_notifications: () => list, get_notification_count: () => ({ total: list.length, unread: list.length }) });
      await waitFor(() => expect(calls('get_notifications').length).toBeGreaterThan(0));
      list = [notice(3, { notification_type: 'appointment_reminder', title: 'Upcoming: Ana Ruiz', message: '12/29/2026 at 11:00' }), notice(2), notice(1)];
      await act(async () => {
        document.dispatchEvent(new Event('visibilitychange'));
      });
      await waitFor(() => expect(shown).toHaveLength(2));
      expect(shown[0]).toEqual({ title: 'Upcoming: Ana Ruiz', body: '12/29/2026 at 11:00 AM' });
      list = [...Array.from({ length: 22 }, (_, i) => notice(100 + i)), ...list];
      await act(async () => {
        document.dispatchEvent(new Event('visibilitychange'));
      });
      await waitFor(() => expect(shown).toHaveLength(3));
      expect(shown[2]).toEqual({ title: en['notifications.title'], body: '22 new notifications' });
    } finally {
      (globalThis as { Notification?: unknown }).Notification = previous;
    }
  });

  it('marks an opened entry read and follows its link, and dismisses an entry', async () => {
    let list = [notice(2, { priority: 'high' }), notice(1)];
    await mount({
      get_notifications: () => list,
      get_notification_count: () => ({ total: list.length, unread: list.filter((n) => !n.is_read).length }),
      mark_notification_read: (a) => {
        list = list.map((n) => (n.id === a.id ? { ...n, is_read: 1 } : n));
        return null;
      },
      dismiss_notification: (a) => {
        list = list.filter((n) => n.id !== a.id);
        return null;
      },
    });
    await userEvent.click(await screen.findByRole('button', { name: `${en['notifications.title']} (2)` }));
    const panel = await screen.findByRole('region', { name: en['notifications.bellPanel'] });
    expect(within(panel).getAllByText(en['notifications.urgent'])).toHaveLength(1);
    await userEvent.click(within(panel).getAllByRole('button', { name: en['common.dismiss'] })[1]!);
    await waitFor(() => expect(calls('dismiss_notification')).toEqual([{ id: 'n01' }]));
    await userEvent.click(within(panel).getByText('Notice 2'));
    await screen.findByText('inventory page');
    expect(calls('mark_notification_read')).toEqual([{ id: 'n02' }]);
    expect(screen.queryByRole('region', { name: en['notifications.bellPanel'] })).toBeNull();
    await screen.findByRole('button', { name: en['notifications.title'] });
  });

  it('merges the account notices: twelve and seven show fifteen with four more, and a read goes to the cloud', async () => {
    const local = Array.from({ length: 12 }, (_, i) => notice(i * 2 + 1));
    const remote = Array.from({ length: 7 }, (_, i) => ({
      id: `r${i}`, type: 'announcement', title: `Account ${i}`, body: `Body ${i}`,
      createdAt: new Date(Date.UTC(2026, 2, 1, 0, i * 2 + 2)).toISOString(), readAt: null, metadata: null,
    }));
    const posts: string[] = [];
    let unauthorized = true;
    await mount({
      get_notifications: () => local,
      get_notification_count: () => ({ total: 12, unread: 2 }),
      qv_api_request: (args) => {
        const req = args.req as { url: string; method: string };
        if (unauthorized) return { status: 401, body: JSON.stringify({ success: false, error: { message: 'expired' } }) };
        if (req.method === 'POST') {
          posts.push(req.url);
          return { status: 200, body: JSON.stringify({ success: true }) };
        }
        if (req.url === '/notifications/unread-count') return { status: 200, body: JSON.stringify({ success: true, data: { count: 7 } }) };
        if (req.url === '/notifications') return { status: 200, body: JSON.stringify({ success: true, data: { notifications: remote } }) };
        return { status: 404, body: '{}' };
      },
    });
    await screen.findByRole('button', { name: `${en['notifications.title']} (2)` });
    expect(console.warn).toHaveBeenCalledWith('[NotificationCenter] Remote notifications unauthorized; pausing poll');
    unauthorized = false;
    await userEvent.click(screen.getByRole('button', { name: `${en['notifications.title']} (2)` }));
    await screen.findByRole('button', { name: `${en['notifications.title']} (9)` });
    const panel = screen.getByRole('region', { name: en['notifications.bellPanel'] });
    await waitFor(() => expect(within(panel).getAllByRole('listitem')).toHaveLength(15));
    // Newest first across both: the two oldest account notices fall below the fifteen.
    expect(within(panel).getAllByText(en['notifications.sourceRemote'])).toHaveLength(5);
    expect(within(panel).getByRole('link', { name: 'View all notifications (4 more)' })).toBeTruthy();
    await userEvent.click(within(panel).getByText('Account 6'));
    await waitFor(() => expect(posts).toEqual(['/notifications/r6/read']));
    await screen.findByRole('button', { name: `${en['notifications.title']} (8)` });
  });

  it('keeps an assignment that waits for an answer when clearing all', async () => {
    let list = [
      notice(3, { notification_type: 'appointment_assignment', entity_type: 'appointment', entity_id: 'a1' }),
      notice(2, { notification_type: 'appointment_assignment', entity_type: 'appointment', entity_id: 'a2' }),
      notice(1),
    ];
    await mount({
      get_notifications: () => list,
      get_notification_count: () => ({ total: list.length, unread: list.length }),
      get_appointment: (a) =>
        a.id === 'a1' ? { id: 'a1', staff_id: 'u1', assignment_status: 'pending', status: 'scheduled' } : { id: 'a2', staff_id: 'u1', assignment_status: 'accepted', status: 'scheduled' },
      dismiss_notification: (a) => {
        list = list.filter((n) => n.id !== a.id);
        return null;
      },
    });
    await userEvent.click(await screen.findByRole('button', { name: `${en['notifications.title']} (3)` }));
    await userEvent.click(await screen.findByRole('button', { name: en['notifications.clearAll'] }));
    const dialog = await screen.findByRole('alertdialog');
    expect(within(dialog).getByText(en['notifications.clearAllKeepsPending'])).toBeTruthy();
    await userEvent.click(within(dialog).getByRole('button', { name: en['notifications.clearAll'] }));
    await waitFor(() => expect(list.map((n) => n.id)).toEqual(['n03']));
    expect(calls('dismiss_notification').map((a) => a.id).sort()).toEqual(['n01', 'n02']);
  });

  // One assignment notice (n03, appointment a1) beside an ordinary one; the appointment's state and the
  // answer's failure are the case's own.
  async function mountAssignment(o: { appointment: () => Record<string, unknown>; respond?: CommandHandler; extra?: Record<string, CommandHandler> }) {
    let list = [notice(3, { notification_type: 'appointment_assignment', title: 'Appointment for you', entity_type: 'appointment', entity_id: 'a1', action_url: '/appointments' }), notice(1)];
    await mount({
      get_notifications: () => list,
      get_notification_count: () => ({ total: list.length, unread: list.length }),
      get_appointment: () => o.appointment(),
      respond_to_assignment: o.respond ?? ((a) => ({ ...o.appointment(), assignment_status: (a.input as { response: string }).response })),
      dismiss_notification: (a) => {
        list = list.filter((n) => n.id !== a.id);
        return null;
      },
      ...o.extra,
    });
    return () => list.map((n) => n.id);
  }
  const waiting = { id: 'a1', staff_id: 'u1', assignment_status: 'pending', status: 'scheduled' };
  async function openAssignment(accept = en['appointments.accept']) {
    await userEvent.click(await screen.findByRole('button', { name: `${en['notifications.title']} (2)` }));
    const panel = await screen.findByRole('region', { name: en['notifications.bellPanel'] });
    await within(panel).findByRole('button', { name: accept });
    return panel;
  }

  it.each(['accepted', 'declined'] as const)('answers a waiting assignment from the bell (%s) and removes the notice', async (response) => {
    const ids = await mountAssignment({ appointment: () => waiting });
    const panel = await openAssignment();
    // Only the assignment carries the answers.
    expect(within(panel).getAllByRole('button', { name: en['appointments.accept'] })).toHaveLength(1);
    await userEvent.click(within(panel).getByRole('button', { name: en[response === 'accepted' ? 'appointments.accept' : 'appointments.decline'] }));
    await waitFor(() => expect(ids()).toEqual(['n01']));
    expect(calls('respond_to_assignment')).toEqual([{ id: 'a1', input: { response, responder_id: 'u1', language: 'en' } }]);
    expect(calls('dismiss_notification')).toEqual([{ id: 'n03' }]);
    expect(calls('create_notification')).toEqual([]);
    expect(within(panel).queryByText('Appointment for you')).toBeNull();
  });

  it.each([
    { name: 'cancelled meanwhile', after: { ...waiting, status: 'cancelled' }, respond: undefined, toast: en['notifications.assignmentNoLongerWaiting'], responds: 0 },
    { name: 'handed to someone else meanwhile', after: { ...waiting, staff_id: 'u9' }, respond: undefined, toast: en['notifications.assignmentNoLongerWaiting'], responds: 0 },
    { name: 'settled between the check and the answer', after: waiting, respond: failWith('This assignment no longer needs your answer.'), toast: en['notifications.assignmentNoLongerWaiting'], responds: 1 },
    { name: 'refused for another reason', after: waiting, respond: failWith('database is locked'), toast: en['notifications.actionFailed'], responds: 1 },
  ])('keeps the notice and says so when the assignment was $name', async ({ after, respond, toast, responds }) => {
    let now: Record<string, unknown> = waiting;
    const ids = await mountAssignment({ appointment: () => now, respond });
    const panel = await openAssignment();
    now = after;
    await userEvent.click(within(panel).getByRole('button', { name: en['appointments.accept'] }));
    expect(await screen.findByText(toast)).toBeTruthy();
    expect(calls('respond_to_assignment')).toHaveLength(responds);
    expect(calls('dismiss_notification')).toEqual([]);
    expect(ids()).toEqual(['n03', 'n01']);
    // Answer buttons work again once the attempt is over.
    await waitFor(() => expect(within(panel).queryAllByRole('button', { name: en['appointments.decline'] }).every((b) => !(b as HTMLButtonElement).disabled)).toBe(true));
  });

  it('delegates in Spanish to a member other than the signed-in one and tells the delegate', async () => {
    const ids = await mountAssignment({
      appointment: () => waiting,
      extra: {
        get_users: () => [
          { id: 'u1', username: 'ana', email: 'u1@clinic.test', staff_id: null, role: 'doctor', permissions: [], is_active: true, last_login: null },
          { id: 'u2', username: 'bruno', email: null, staff_id: null, role: 'doctor', permissions: [], is_active: true, last_login: null },
        ],
        org_member_mirror_list: () => [
          { qv_user_id: 'u2', email: 'bruno@clinic.test', display_name: 'Bruno D.', role: 'member', status: 'active', last_synced_at: '' },
          { qv_user_id: 'u3', email: 'carla@clinic.test', display_name: '', role: 'member', status: 'active', last_synced_at: '' },
        ],
        create_notification: (a) => ({ ...notice(9), ...(a.input as object) }),
      },
    });
    await userEvent.click(screen.getByRole('button', { name: 'switch-language' }));
    const es = readCatalogue('es') as Record<string, string>;
    await userEvent.click(await screen.findByRole('button', { name: `${es['notifications.title']} (2)` }));
    const panel = await screen.findByRole('region', { name: es['notifications.bellPanel'] });
    expect(await within(panel).findByRole('button', { name: es['appointments.accept'] })).toBeTruthy();
    expect(within(panel).getByRole('button', { name: es['appointments.decline'] })).toBeTruthy();
    await userEvent.click(within(panel).getByRole('button', { name: es['appointments.delegate'] }));
    const dialog = await screen.findByRole('dialog', { name: es['appointments.delegate'] });
    const select = within(dialog).getByLabelText(es['notifications.selectDelegatee']);
    await waitFor(() => expect(within(select).getAllByRole('option').map((o) => o.textContent)).toEqual([es['appointments.selectStaff'], 'bruno', 'carla@clinic.test']));
    expect((within(dialog).getByRole('button', { name: es['appointments.delegate'] }) as HTMLButtonElement).disabled).toBe(true);
    await userEvent.selectOptions(select, 'u3');
    await userEvent.click(within(dialog).getByRole('button', { name: es['appointments.delegate'] }));
    await waitFor(() => expect(ids()).toEqual(['n01']));
    expect(calls('respond_to_assignment')).toEqual([{ id: 'a1', input: { response: 'delegated', responder_id: 'u1', language: 'es', delegate_to: 'u3' } }]);
    expect(calls('create_notification')).toEqual([
      {
        input: {
          user_id: 'u3',
          notification_type: 'appointment_assignment',
          title: es['notifications.appointmentAssigned'],
          message: `Ana Ruiz ${es['notifications.delegatedToYou']}`,
          entity_type: 'appointment',
          entity_id: 'a1',
          action_url: '/appointments',
          priority: 'normal',
        },
      },
    ]);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('scans again when the language changes and reports a failed backup once per key', async () => {
    await mount({
      get_notifications: () => [],
      get_notification_count: () => ({ total: 0, unread: 0 }),
      get_backup_settings: () => ({ last_backup_result: 'failure', last_attempt_at: '2026-03-01T02:00:00Z', last_backup_error: 'disk full' }),
      create_notification: (a) => ({ ...notice(1), ...(a.input as object) }),
    });
    await waitFor(() => expect(calls('create_notification')).toHaveLength(1));
    expect(calls('create_notification')[0]).toEqual({
      input: {
        user_id: 'u1',
        notification_type: 'backup_failed',
        title: en['backup.failedTitle'],
        message: `${en['backup.failedMessage']} disk full`,
        entity_type: 'backup',
        entity_id: '2026-03-01T02:00:00Z',
        action_url: '/settings',
        priority: 'high',
      },
    });
    await act(async () => emit('backup-event', { kind: 'failure', message: '', timestamp: '', filename: null, size_bytes: null, error: 'no space' }));
    await waitFor(() => expect(calls('create_notification')).toHaveLength(2));
    expect((calls('create_notification')[1]!.input as { entity_id: string }).entity_id).toMatch(/^failure-\d+$/);
    await userEvent.click(screen.getByRole('button', { name: 'switch-language' }));
    await waitFor(() => expect(calls('run_notification_scans')).toEqual([{ userId: 'u1', language: 'en' }, { userId: 'u1', language: 'es' }]));
    expect(calls('cleanup_old_notifications')).toHaveLength(2);
    expect(calls('create_notification')).toHaveLength(2);
    expect(calls('get_notifications').every((a) => a.userId === 'u1')).toBe(true);
  });

  it('scans once more after a visit is moved, so its reminder names the new time', async () => {
    await mount({
      get_notifications: () => [],
      get_notification_count: () => ({ total: 0, unread: 0 }),
      update_appointment: (a) => ({ id: a.id, date: '2026-03-09', start_time: '14:00' }),
    });
    await waitFor(() => expect(calls('run_notification_scans')).toHaveLength(1));
    await act(async () => {
      await updateAppointment('a1', { start_time: '14:00' });
    });
    await waitFor(() => expect(calls('run_notification_scans')).toHaveLength(2));
  });
});

describe('the notification history', () => {
  let host: FakeHost;
  afterEach(() => host?.remove());

  async function mount(list: Notification[], extra: Record<string, CommandHandler> = {}) {
    host = appHost({ remembered: true, handlers: { get_notification_history: () => list, ...extra } });
    const session = new AuthSession();
    await session.start();
    await act(async () => {
      render(
        <MemoryRouter initialEntries={['/notifications']}>
          <LanguageProvider>
            <ToastProvider>
              <AuthProvider session={session}>
                <Routes>
                  <Route path="/notifications" element={<NotificationsHistoryPage />} />
                  <Route path="/inventory" element={<p>inventory page</p>} />
                  <Route path="/reminders" element={<p>reminders page</p>} />
                </Routes>
              </AuthProvider>
            </ToastProvider>
          </LanguageProvider>
        </MemoryRouter>,
      );
    });
  }

  it('counts by status, files by category, pages by fifteen and goes back to the first page on a filter', async () => {
    const list = [
      ...Array.from({ length: 31 }, (_, i) => notice(40 - i, { notification_type: 'appointment_reminder', title: `Visit ${i}` })),
      notice(5, { notification_type: 'overdue_invoice', is_read: 1 }),
      notice(4, { notification_type: 'org_sync_failed', is_read: 1, is_dismissed: 1 }),
    ];
    await mount(list);
    expect(host.calls.find((c) => c.cmd === 'get_notification_history')?.args).toEqual({ userId: 'u1', limit: 500 });
    await screen.findByRole('button', { name: 'Unread (31)' });
    expect(screen.getByRole('button', { name: 'All (33)' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Read (1)' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Dismissed (1)' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Clinical (31)' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'System (1)' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: /^Inventory/ })).toBeNull();
    const pager = screen.getByRole('navigation', { name: en['notifications.pagination'] });
    await userEvent.click(within(pager).getByRole('button', { name: en['common.next'] }));
    await userEvent.click(within(pager).getByRole('button', { name: en['common.next'] }));
    expect(screen.getAllByRole('listitem')).toHaveLength(3);
    await userEvent.click(screen.getByRole('button', { name: 'Clinical (31)' }));
    expect(screen.getAllByRole('listitem')).toHaveLength(15);
    await userEvent.click(screen.getByRole('button', { name: 'Read (1)' }));
    expect(screen.queryByRole('button', { name: /^Clinical/ })).toBeNull();
    expect(screen.getByText(en['notifications.historyNoneInFilter'])).toBeTruthy();
    await userEvent.click(screen.getByRole('button', { name: en['notifications.clearFilters'] }));
    expect(screen.getByRole('button', { name: 'All (33)' }).getAttribute('aria-pressed')).toBe('true');
  });

  it('marks an unread notice read when opened, sends nothing for a read one, and says so when nothing is there', async () => {
    await mount([notice(2), notice(1, { is_read: 1 })], { mark_notification_read: () => null });
    await userEvent.click(await screen.findByText('Notice 1'));
    await screen.findByText('inventory page');
    expect(host.calls.filter((c) => c.cmd === 'mark_notification_read')).toHaveLength(0);
    host.remove();
    document.body.innerHTML = '';
    await mount([notice(2)], { mark_notification_read: () => null });
    await userEvent.click(await screen.findByText('Notice 2'));
    await screen.findByText('inventory page');
    expect(host.calls.filter((c) => c.cmd === 'mark_notification_read').map((c) => c.args)).toEqual([{ id: 'n02' }]);
    host.remove();
    document.body.innerHTML = '';
    await mount([]);
    await screen.findByText(en['notifications.historyEmptyDesc']);
    await userEvent.click(screen.getByRole('button', { name: en['notifications.emptyGoToReminders'] }));
    await screen.findByText('reminders page');
  });
});
