import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { LoginPage, registerFailureKey, signUpProblem } from '../src/pages/login/LoginPage';
import { SetupWizard, taxRateOf } from '../src/pages/setup/SetupWizard';
import { SpecialtyPrompt } from '../src/pages/setup/WelcomeDialogs';
import { AuthProvider } from '../src/shell/auth/AuthProvider';
import { AuthSession } from '../src/shell/auth/session';
import { sidebarCollapsed } from '../src/shell/frame/AppFrame';
import { visibleNavigation } from '../src/shell/navigation';
import { setHolds } from '../src/shell/providers/AccessProvider';
import { ToastProvider } from '../src/shell/providers/ToastProvider';
import { permissionForPath } from '../src/shell/routePermissions';
import { account, appHost } from './appHost';
import { failWithKind, type CommandHandler, type FakeHost } from './fakeHost';
import { SpecialtyProvider } from '../src/shell/providers/SpecialtyProvider';

const quiet = () => {
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
};

describe('navigation', () => {
  const paths = (permissions: string[] | null, specialties: string[]) => {
    const nav = visibleNavigation({
      hasSpecialty: (s) => specialties.includes(s),
      canView: (p) => {
        const needed = permissionForPath(p);
        return needed === null || setHolds(permissions, needed);
      },
      available: () => true,
    });
    return { dashboard: nav.dashboard?.path ?? null, categories: nav.categories.map((c) => c.labelKey), items: nav.categories.flatMap((c) => c.items.map((i) => i.path)) };
  };

  it('hides the clinical pages from a member without records:view but keeps the rest of Clinical Care', () => {
    const n = paths(['patients:view', 'appointments:view'], ['dental']);
    for (const p of ['/records', '/odontogram', '/growth', '/physio-progress', '/trends', '/treatment-plans', '/documents']) expect(n.items).not.toContain(p);
    expect(n.items).toEqual(expect.arrayContaining(['/patients', '/appointments', '/reminders']));
    expect(n.categories).toContain('nav.category.clinical');
  });

  it.each([
    { specialties: [], shown: [], hidden: ['/odontogram', '/growth', '/physio-progress'] },
    { specialties: ['dental', 'pediatrics'], shown: ['/odontogram', '/growth'], hidden: ['/physio-progress'] },
  ])('specialty items for $specialties', ({ specialties, shown, hidden }) => {
    const n = paths(null, specialties);
    for (const p of shown) expect(n.items).toContain(p);
    for (const p of hidden) expect(n.items).not.toContain(p);
  });

  it('gives an unrestricted set everything and an empty set only the ungated pages', () => {
    expect(paths(null, []).items).toHaveLength(14);
    expect(paths(null, ['dental', 'pediatrics', 'physiotherapy']).items).toHaveLength(17);
    const empty = paths([], []);
    expect(empty.dashboard).toBe('/');
    expect(empty.items).toEqual(['/services', '/organizations', '/settings']);
    expect(empty.categories).toEqual(['nav.category.operations', 'nav.category.admin']);
  });

  it('shows only the pages this build has', () => {
    const nav = visibleNavigation({ hasSpecialty: () => true, canView: () => true });
    expect(nav.dashboard?.path).toBe('/');
    expect(nav.categories.map((c) => [c.labelKey, c.items.map((i) => i.path)])).toEqual([
      ['nav.category.clinical', ['/patients', '/appointments', '/reminders', '/records', '/odontogram', '/growth', '/physio-progress', '/trends', '/prescriptions', '/treatment-plans', '/documents']],
      ['nav.category.operations', ['/inventory', '/services', '/billing', '/reports']],
      ['nav.category.admin', ['/organizations', '/settings']],
    ]);
    expect(visibleNavigation({ hasSpecialty: () => false, canView: (p) => p !== '/patients' && p !== '/inventory' && p !== '/settings' }).categories).toEqual([
      {
        labelKey: 'nav.category.clinical',
        items: [
          { labelKey: 'nav.appointments', path: '/appointments' },
          { labelKey: 'nav.reminders', path: '/reminders' },
          { labelKey: 'nav.records', path: '/records' },
          { labelKey: 'nav.clinicalTrends', path: '/trends' },
          { labelKey: 'nav.prescriptions', path: '/prescriptions' },
          { labelKey: 'nav.treatmentPlans', path: '/treatment-plans' },
          { labelKey: 'nav.documents', path: '/documents' },
        ],
      },
      {
        labelKey: 'nav.category.operations',
        items: [
          { labelKey: 'nav.services', path: '/services' },
          { labelKey: 'nav.billing', path: '/billing' },
          { labelKey: 'nav.reports', path: '/reports' },
        ],
      },
      { labelKey: 'nav.category.admin', items: [{ labelKey: 'nav.organizations', path: '/organizations' }] },
    ]);
  });

  it('guards patient detail paths like the list and leaves the open pages open', () => {
    expect(permissionForPath('/patients/42')).toBe('patients:view');
    for (const p of ['/services', '/organizations', '/notifications', '/settings']) expect(permissionForPath(p)).toBeNull();
  });

  it.each([
    { stored: false, width: 1_000, collapsed: true },
    { stored: false, width: 1_400, collapsed: false },
    { stored: true, width: 1_400, collapsed: true },
    { stored: false, width: 0, collapsed: false },
  ])('sidebar stored $stored at width $width → collapsed $collapsed', ({ stored, width, collapsed }) => {
    expect(sidebarCollapsed(stored, width)).toBe(collapsed);
  });
});

describe('sign-up checks', () => {
  const base = { firstName: 'Ana', lastName: 'Ruiz', email: 'ana@clinic.test', password: 'abcdefg1', confirm: 'abcdefg1' };
  it.each([
    [{}, null],
    [{ firstName: '  ' }, 'signup.errRequiredName'],
    [{ email: 'ana@clinic' }, 'signup.errEmail'],
    [{ email: 'a na@clinic.test' }, 'signup.errEmail'],
    [{ password: 'abcdefgh', confirm: 'abcdefgh' }, 'signup.errPasswordWeak'],
    [{ password: '12345678', confirm: '12345678' }, 'signup.errPasswordWeak'],
    [{ password: 'abcdef1', confirm: 'abcdef1' }, 'signup.errPasswordWeak'],
    [{ confirm: 'abcdefg2' }, 'signup.errPasswordMismatch'],
  ])('%o → %s', (change, problem) => {
    expect(signUpProblem({ ...base, ...change })).toBe(problem);
  });

  it.each([
    ['unique', 'signup.errEmailExists'],
    ['rate_limited', 'signup.errRateLimited'],
    ['denied', 'signup.errBlocked'],
    ['invalid', 'signup.errInvalid'],
    ['unreachable', 'signup.errNetwork'],
    ['timeout', 'signup.errNetwork'],
    ['failed', 'signup.errGeneric'],
  ] as const)('%s → %s', (kind, key) => {
    expect(registerFailureKey(kind)).toBe(key);
  });
});

function withHolders(ui: React.ReactNode, session: AuthSession) {
  return (
    <MemoryRouter>
      <LanguageProvider>
        <AuthProvider session={session}>
          <ToastProvider>{ui}</ToastProvider>
        </AuthProvider>
      </LanguageProvider>
    </MemoryRouter>
  );
}

describe('sign-in page', () => {
  let host: FakeHost;
  beforeEach(quiet);
  afterEach(() => {
    host?.remove();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('counts the browser sign-in down and says when it expired', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    host = appHost();
    render(withHolders(<LoginPage />, new AuthSession()));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    fireEvent.click(screen.getByRole('button', { name: 'Continue with Talmerin' }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(screen.getByText('Expires in 5:00')).toBeTruthy();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(61_000);
    });
    expect(screen.getByText('Expires in 3:59')).toBeTruthy();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(240_000);
    });
    expect(screen.getByRole('heading', { name: 'Browser sign-in did not complete' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Try signing in again' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel and use password' }));
    expect(screen.getByRole('heading', { name: 'Welcome' })).toBeTruthy();
  });

  it('closes the waiting panel and shows a browser sign-in failure', async () => {
    host = appHost();
    const session = new AuthSession();
    render(withHolders(<LoginPage />, session));
    fireEvent.click(await screen.findByRole('button', { name: 'Continue with Talmerin' }));
    await screen.findByRole('heading', { name: 'Waiting for browser sign-in...' });
    await act(async () => {
      await session.handleDeepLink('kalvoro://auth?code=abc&state=wrong');
    });
    expect(screen.getByRole('alert').textContent).toBe('Security validation failed. Please try logging in again.');
    expect(screen.queryByRole('heading', { name: 'Waiting for browser sign-in...' })).toBeNull();
  });

  it('says when this computer cannot take the browser sign-in back', async () => {
    host = appHost({ handlers: { sso_handoff_available: () => false } });
    render(withHolders(<LoginPage />, new AuthSession()));
    expect(await screen.findByText(/This computer has no handler for the kalvoro:\/\/ link/)).toBeTruthy();
  });

  it('offers to switch to signing in when the e-mail is registered already', async () => {
    host = appHost({ handlers: { register: failWithKind('REGISTER_EMAIL_EXISTS', 'unique') } });
    const user = userEvent.setup();
    render(withHolders(<LoginPage />, new AuthSession()));
    await user.click(await screen.findByRole('button', { name: 'Create one' }));
    await user.type(screen.getByLabelText('First name'), 'Ana');
    await user.type(screen.getByLabelText('Last name'), 'Ruiz');
    await user.type(screen.getByLabelText('Email'), 'ana@clinic.test');
    await user.type(screen.getByLabelText(/^Password/), 'abcdefg1');
    await user.type(screen.getByLabelText('Confirm password'), 'abcdefg1');
    await user.click(screen.getByRole('button', { name: 'Create account' }));
    expect(await screen.findByText('That email is already registered. Try logging in instead.')).toBeTruthy();
    expect(host.calls.find((c) => c.cmd === 'register')!.args).toEqual({
      input: { email: 'ana@clinic.test', password: 'abcdefg1', firstName: 'Ana', lastName: 'Ruiz', preferredLanguage: 'en' },
    });
    await user.click(screen.getByRole('button', { name: 'Switch to Log in' }));
    expect(screen.getByRole('heading', { name: 'Welcome' })).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('speaks only Spanish once switched', async () => {
    host = appHost();
    const user = userEvent.setup();
    render(withHolders(<LoginPage />, new AuthSession()));
    await user.click(await screen.findByRole('button', { name: 'Español' }));
    const text = document.body.textContent ?? '';
    for (const english of ['Welcome', 'Sign In', 'Remember me', 'Password', "Don't have an account?", 'Continue with Talmerin']) {
      expect(text).not.toContain(english);
    }
    expect(screen.getByRole('button', { name: 'English' })).toBeTruthy();
  });
});

describe('first-run set-up', () => {
  let host: FakeHost;
  beforeEach(quiet);
  afterEach(() => {
    host?.remove();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it.each([
    ['', null],
    ['abc', null],
    ['-5', null],
    ['101', null],
    ['16', 16],
    ['7.25', 7.25],
    ['0', 0],
  ])('tax rate %s → %s', (text, rate) => {
    expect(taxRateOf(text)).toBe(rate);
  });

  async function wizard(handlers: Record<string, CommandHandler>) {
    host = appHost({ remembered: true, handlers });
    const session = new AuthSession();
    await session.start();
    const onComplete = vi.fn();
    render(withHolders(<SetupWizard onComplete={onComplete} />, session));
    return onComplete;
  }

  it('goes on as a general practice when the specialty cannot be saved', async () => {
    await wizard({ save_practice_profile: () => Promise.reject('database is locked') });
    const user = userEvent.setup();
    await user.type(screen.getByLabelText('Practice Name *'), 'Clínica');
    await user.click(screen.getByRole('button', { name: 'Continue' }));
    expect(await screen.findByRole('heading', { name: 'Brand Colors' })).toBeTruthy();
    expect(screen.getByText('Specialty not saved')).toBeTruthy();
  });

  it.each([
    { bytes: 512_000, accepted: true },
    { bytes: 512_001, accepted: false },
  ])('a logo of $bytes bytes accepted: $accepted', async ({ bytes, accepted }) => {
    await wizard({
      'plugin:dialog|open': () => '/home/ana/logo.png',
      read_picked_file: () => ({ byte_len: bytes, mime: 'image/png', base64: 'iVBORw0KGgo=' }),
    });
    fireEvent.click(screen.getByRole('button', { name: 'Choose file' }));
    if (accepted) {
      expect(((await screen.findByAltText('Practice logo preview')) as HTMLImageElement).src).toBe('data:image/png;base64,iVBORw0KGgo=');
    } else {
      expect(await screen.findByText('Logo file is too large')).toBeTruthy();
      expect(screen.queryByAltText('Practice logo preview')).toBeNull();
    }
  });

  it('says what it is doing once loading the sample data takes longer than a moment, and stops saying it when done', async () => {
    let finish: (v: unknown) => void = () => undefined;
    const onComplete = await wizard({ create_sample_data: () => new Promise((resolve) => (finish = resolve)) });
    const user = userEvent.setup();
    await user.type(screen.getByLabelText('Practice Name *'), 'Clínica');
    await user.click(screen.getByRole('button', { name: 'Continue' }));
    await user.click(await screen.findByRole('button', { name: 'Continue' }));
    await user.click(await screen.findByRole('button', { name: 'Continue' }));
    await screen.findByRole('heading', { name: 'Load sample data?' });
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    fireEvent.click(screen.getByRole('button', { name: 'Load sample data' }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(900);
    });
    expect(screen.queryByRole('status')).toBeNull();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(200);
    });
    expect(screen.getByRole('status').textContent).toContain('Creating the sample practice');
    await act(async () => {
      finish({ patients: 5 });
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(onComplete).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('finishes with a warning when sample data takes longer than a minute', async () => {
    const onComplete = await wizard({ create_sample_data: () => new Promise(() => undefined) });
    const user = userEvent.setup();
    await user.type(screen.getByLabelText('Practice Name *'), 'Clínica');
    await user.click(screen.getByRole('button', { name: 'Continue' }));
    await user.click(await screen.findByRole('button', { name: 'Continue' }));
    await user.click(await screen.findByRole('button', { name: 'Continue' }));
    await screen.findByRole('heading', { name: 'Load sample data?' });
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    fireEvent.click(screen.getByRole('button', { name: 'Load sample data' }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(59_000);
    });
    expect(onComplete).not.toHaveBeenCalled();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1_000);
    });
    expect(onComplete).toHaveBeenCalledTimes(1);
    expect(screen.getByText('Sample data did not load')).toBeTruthy();
  });
});

describe('specialty prompt', () => {
  let host: FakeHost;
  beforeEach(quiet);
  afterEach(() => {
    host?.remove();
    vi.restoreAllMocks();
  });

  async function prompt(row: unknown) {
    host = appHost({ remembered: true, handlers: { get_member_specialty: () => row } });
    const session = new AuthSession();
    await session.start();
    render(withHolders(<SpecialtyPrompt />, session));
  }

  // A member's first start in a dental organization: the practice's profile is read (or arrives from
  // another device) after the prompt opened; until the member picks, the choice follows it.
  it("starts at the practice's specialty even when it is known only after the prompt opened", async () => {
    let profile: unknown = null;
    host = appHost({ remembered: true, handlers: { get_member_specialty: () => null, get_practice_profile: () => profile } });
    const session = new AuthSession();
    await session.start();
    render(withHolders(<SpecialtyProvider userId={account().id}><SpecialtyPrompt /></SpecialtyProvider>, session));
    await screen.findByRole('dialog', { name: 'What is your specialty?' });
    expect((screen.getByRole('combobox') as HTMLSelectElement).value).toBe('general');
    profile = { specialties: '["dental"]', tooth_numbering: 'fdi' };
    await act(async () => {
      (globalThis as unknown as { __kalvoroEmit: (e: string, p: unknown) => void }).__kalvoroEmit('sync://data-updated', { entityType: 'practice_profile', entityId: 'singleton' });
    });
    await waitFor(() => expect((screen.getByRole('combobox') as HTMLSelectElement).value).toBe('dental'));
    const user = userEvent.setup();
    await user.click(screen.getByRole('button', { name: 'Continue' }));
    await waitFor(() => expect(host.calls.find((c) => c.cmd === 'set_member_specialty')?.args).toEqual({ userId: account().id, specialties: ['dental'] }));
  });

  it('never asks a member who has a specialty row', async () => {
    await prompt({ specialties: [] });
    await waitFor(() => expect(host.calls.some((c) => c.cmd === 'get_member_specialty')).toBe(true));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('asks once, ignores Escape and saves specialty and licence', async () => {
    await prompt(null);
    const user = userEvent.setup();
    const dialog = await screen.findByRole('dialog', { name: 'What is your specialty?' });
    await user.keyboard('{Escape}');
    expect(screen.getByRole('dialog')).toBe(dialog);
    await user.selectOptions(screen.getByRole('combobox'), 'pediatrics');
    await user.type(screen.getByLabelText(/^License number \(optional\)/), '  12345  ');
    await user.click(screen.getByRole('button', { name: 'Continue' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(host.calls.find((c) => c.cmd === 'set_member_specialty')!.args).toEqual({ userId: account().id, specialties: ['pediatrics'] });
    expect(host.calls.find((c) => c.cmd === 'set_member_license')!.args).toEqual({ userId: 'u1', licenseNumber: '12345' });
  });
});
