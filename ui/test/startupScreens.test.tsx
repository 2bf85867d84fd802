import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { emit } from '../src/shell/bridge';
import { BlockingLoader } from '../src/shell/startup/BlockingLoader';
import { backupTime, failureCase, StartupFailureScreen } from '../src/shell/startup/StartupFailureScreen';
import { StartupWarningBanner } from '../src/shell/startup/StartupWarningBanner';
import { rememberStagedRestore } from '../src/shell/startup/stagedRestore';
import { fakeHost, failWith, type CommandHandler, type FakeHost } from './fakeHost';
import type { ErrorKindName } from '../src/shell/commands';
import { forgetRunning, rememberRunning } from '../src/shell/startup/interruptedOperation';

const NEWER = 'Database schema version 120 was created by a newer Kalvoro version (this build supports up to 99).';
const NO_KEY = 'Database /data/org.db is encrypted with a key this device does not have.';
const NO_KEYRING =
  'Failed to initialize database: The system keyring is unavailable (keyring backend error: the keyring service did not answer within 10 seconds), so Kalvoro cannot keep the key that encrypts your records there: nothing has been created or encrypted yet.';

const quiet = () => {
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
};

describe('start-up failure cases', () => {
  // By the failure's kind alone: the text is for people and may say anything.
  it.each([
    ['too_new', 'newer-schema'],
    ['corrupt', 'missing-key'],
    ['failed', 'general'],
    ['timeout', 'general'],
    ['io', 'general'],
    ['keyring_unavailable', 'keyring'],
  ] as const)('%s → %s', (kind, screenCase) => {
    expect(failureCase(kind)).toBe(screenCase);
  });

  it('shows a copy time in local time and anything else as given', () => {
    const tz = process.env.TZ;
    process.env.TZ = 'Asia/Tokyo';
    try {
      expect(backupTime('20240131235900', 'en')).toBe('02/01/2024 8:59 AM');
      expect(backupTime('2024-01-31', 'en')).toBe('2024-01-31');
      expect(backupTime('2024013123590', 'es')).toBe('2024013123590');
    } finally {
      process.env.TZ = tz;
    }
  });
});

describe('start-up failure screen', () => {
  let host: FakeHost;
  beforeEach(() => {
    quiet();
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  });
  afterEach(() => {
    host?.remove();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  const KINDS: Record<string, ErrorKindName> = { [NEWER]: 'too_new', [NO_KEY]: 'corrupt', [NO_KEYRING]: 'keyring_unavailable' };
  const show = async (error: string, handlers: Record<string, CommandHandler>) => {
    host = fakeHost({ 'plugin:process|restart': () => null, ...handlers });
    render(<StartupFailureScreen error={error} kind={KINDS[error] ?? 'failed'} />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
  };
  const restarts = () => host.calls.filter((c) => c.cmd === 'plugin:process|restart').length;

  it('offers an update for a newer database and never the recovery panel', async () => {
    await show(NEWER, { has_database_recovery: () => true, find_database_backup: () => null, recover_database_key_with_session: () => 'x' });
    expect(screen.getByRole('heading', { name: 'Your data is safe; this app copy is too old' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Check for updates' })).toBeTruthy();
    expect(screen.getByText('Retry will not help: this exact version cannot open the upgraded database, by design.')).toBeTruthy();
    expect(screen.queryByText(/Retry and restarting will not help/)).toBeNull();
    expect(screen.queryByRole('heading', { name: /Unlock your database|Recover your database/ })).toBeNull();
    expect(host.calls.some((c) => c.cmd === 'recover_database_key_with_session')).toBe(false);
  });

  it.each([
    ['en', 'The system keyring is not available', 'Retry', /KALVORO_KEYRING_MEMORY=1/],
    ['es', 'El llavero del sistema no está disponible', 'Reintentar', /KALVORO_KEYRING_MEMORY=1/],
  ])('says in %s that the system keyring is unavailable, with what to do and Retry first', async (language, title, retry, tryOut) => {
    localStorage.setItem('language', language);
    await show(NO_KEYRING, { has_database_recovery: () => true, find_database_backup: () => null });
    expect(screen.getByRole('heading', { name: title })).toBeTruthy();
    expect(screen.getByText(tryOut)).toBeTruthy();
    expect(screen.queryByRole('heading', { name: /Unlock your database|Recover your database|Desbloquee|Recupere/ })).toBeNull();
    expect(host.calls.some((c) => c.cmd === 'recover_database_key_with_session')).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: retry }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(restarts()).toBe(1);
  });

  it('unlocks with the remembered sign-in and restarts by itself after 1.6 seconds', async () => {
    await show(NO_KEY, { has_database_recovery: () => true, find_database_backup: () => null, recover_database_key_with_session: () => 'Unlocked 1 database(s).' });
    expect(screen.getByRole('status').textContent).toContain('Database unlocked. Restarting...');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1_599);
    });
    expect(restarts()).toBe(0);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(restarts()).toBe(1);
  });

  it('offers the pre-encryption copy at once when this computer holds no recovery data', async () => {
    await show(NO_KEY, {
      has_database_recovery: () => false,
      find_database_backup: () => ({ path: '/data/org.db.pre-encryption', taken_at: '20240131235900' }),
      restore_database_backup: () => null,
    });
    expect(screen.getByRole('heading', { name: 'Restore from your last backup' })).toBeTruthy();
    expect(screen.getByText('This computer holds no recovery data for that key, so it cannot be unlocked here. Restore a backup, or open the database on the computer that created it.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Restore this backup and restart' }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(host.calls.find((c) => c.cmd === 'restore_database_backup')!.args).toEqual({ backupPath: '/data/org.db.pre-encryption' });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1_200);
    });
    expect(restarts()).toBe(1);
  });

  it('keeps the screen with the error when unlocking with the account fails, then offers the copy', async () => {
    await show(NO_KEY, {
      has_database_recovery: () => true,
      find_database_backup: () => ({ path: '/data/copy.db', taken_at: '20240131235900' }),
      recover_database_key_with_session: () => null,
      recover_database_key_with_account: failWith('The email or password is incorrect.'),
    });
    expect(screen.getByRole('heading', { name: 'Restore from your last backup' })).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Email'), { target: { value: ' a@b.test ' } });
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByRole('button', { name: 'Sign in and unlock' }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(host.calls.find((c) => c.cmd === 'recover_database_key_with_account')!.args).toEqual({ email: 'a@b.test', password: 'pw' });
    expect(screen.getByText('The email or password is incorrect.')).toBeTruthy();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5_000);
    });
    expect(restarts()).toBe(0);
  });

  it('gives the general tips and a retry that restarts', async () => {
    await show('Database initialization timed out after 60 seconds.', { has_database_recovery: failWith('x'), find_database_backup: failWith('x') });
    expect(screen.getByText('Click Retry once. Transient file locks usually clear within a few seconds.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(restarts()).toBe(1);
  });
});

describe('blocking loader', () => {
  beforeEach(() => {
    quiet();
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('offers a way out after the wait, unless upgrade steps keep arriving', async () => {
    render(<BlockingLoader label="Loading..." />);
    for (let step = 1; step <= 5; step++) {
      await act(async () => {
        await vi.advanceTimersByTimeAsync(4_000);
        emit('db://migration-progress', { current: step, total: 8, name: `step ${step}` });
      });
    }
    expect(screen.queryByText('Taking longer than usual.')).toBeNull();
    expect(screen.getByText('Upgrading database (5 of 8)')).toBeTruthy();
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('63');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10_000);
    });
    expect(screen.getByText('Taking longer than usual.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Reload app' })).toBeTruthy();
  });

  it('shows each phase of a long opening with its progress, and never the way out while it moves', async () => {
    render(<BlockingLoader label="Loading..." />);
    const phases = [
      { event: { phase: 'encrypting', current: 0, total: 4_000 }, text: 'Encrypting the database (0 %)', bar: 'Database encryption progress', now: '0' },
      { event: { phase: 'encrypting', current: 3_000, total: 4_000 }, text: 'Encrypting the database (75 %)', bar: 'Database encryption progress', now: '75' },
      { event: { phase: 'upgrading', current: 2, total: 98, name: 'step 2' }, text: 'Upgrading database (2 of 98)', bar: 'Database migration progress', now: '2' },
      { event: { phase: 'indexing', current: 7, total: 28, name: 'patient search' }, text: "Preparing the practice's lists (7 of 28)", bar: "Preparation of the practice's lists", now: '25' },
    ];
    for (const p of phases) {
      await act(async () => {
        await vi.advanceTimersByTimeAsync(8_000);
        emit('db://opening-progress', p.event);
      });
      expect(screen.getByText(p.text)).toBeTruthy();
      expect(screen.getByRole('progressbar', { name: p.bar }).getAttribute('aria-valuenow')).toBe(p.now);
      expect(screen.queryByText('Taking longer than usual.')).toBeNull();
    }
    // A phase this page does not know is passed over.
    await act(async () => {
      emit('db://opening-progress', { phase: 'something else', current: 1, total: 2 });
    });
    expect(screen.getByText("Preparing the practice's lists (7 of 28)")).toBeTruthy();
  });
});

describe('start-up warning banner', () => {
  let host: FakeHost;
  afterEach(() => {
    host?.remove();
    vi.restoreAllMocks();
  });

  it.each([
    { code: 'restore_failed', title: 'Your backup was not restored', shown: true },
    { code: 'restore_imaging_failed', title: 'Your images were not restored', shown: true },
    { code: 'something_else', title: '', shown: false },
  ])('$code shown: $shown', async ({ code, title, shown }) => {
    quiet();
    host = fakeHost({ get_startup_warning: () => ({ code, detail: 'disk full' }), dismiss_startup_warning: () => null });
    render(<StartupWarningBanner />);
    await act(async () => {
      await Promise.resolve();
    });
    if (!shown) {
      expect(screen.queryByRole('alert')).toBeNull();
      return;
    }
    expect(screen.getByRole('alert').textContent).toContain(title);
    expect(screen.getByText('Technical details: disk full')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(host.calls.some((c) => c.cmd === 'dismiss_startup_warning')).toBe(true);
  });

  // A backup or restore whose progress was showing when the window closed is said at the next start.
  it.each([
    ['create', 'The backup may not have finished'],
    ['restore', 'The restore may not have finished'],
  ])('an unfinished %s is said once at the next start', async (op, title) => {
    quiet();
    rememberRunning(op, Date.UTC(2026, 11, 29, 17, 0));
    host = fakeHost({ get_startup_warning: () => null, dismiss_startup_warning: () => null });
    const { unmount } = render(<StartupWarningBanner />);
    await act(async () => {
      await Promise.resolve();
    });
    expect(screen.getByRole('alert').textContent).toContain(title);
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByRole('alert')).toBeNull();
    unmount();
    render(<StartupWarningBanner />);
    await act(async () => {
      await Promise.resolve();
    });
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('says nothing of an operation that ended before the window closed', async () => {
    quiet();
    rememberRunning('backup');
    forgetRunning();
    host = fakeHost({ get_startup_warning: () => null, dismiss_startup_warning: () => null });
    render(<StartupWarningBanner />);
    await act(async () => {
      await Promise.resolve();
    });
    expect(screen.queryByRole('alert')).toBeNull();
  });

  // The run that staged a restore remembers it; the next start confirms it, unless it was refused.
  it.each([
    { warning: null as { code: string; detail: string | null } | null, confirmed: true },
    { warning: { code: 'restore_imaging_missing', detail: null }, confirmed: true },
    { warning: { code: 'restore_failed', detail: 'disk full' }, confirmed: false },
  ])('a staged restore with the start-up warning $warning.code is confirmed: $confirmed', async ({ warning, confirmed }) => {
    quiet();
    rememberStagedRestore('kalvoro_backup_20261219_0900.db');
    host = fakeHost({ get_startup_warning: () => warning, dismiss_startup_warning: () => null });
    render(<StartupWarningBanner />);
    await act(async () => {
      await Promise.resolve();
    });
    const notice = screen.queryByRole('status');
    if (!confirmed) {
      expect(notice).toBeNull();
      expect(screen.getByRole('alert').textContent).toContain('restore');
    } else {
      expect(notice?.textContent).toContain('Backup restored');
      expect(notice?.textContent).toContain('kalvoro_backup_20261219_0900.db');
    }
    cleanup();
    // Confirmed once: the next start says nothing.
    render(<StartupWarningBanner />);
    await act(async () => {
      await Promise.resolve();
    });
    expect(screen.queryByRole('status')).toBeNull();
  });
});
