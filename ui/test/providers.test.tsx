import { act, render, renderHook, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { LanguageProvider, useLanguage } from '../src/i18n/LanguageProvider';
import { lookup } from '../src/i18n/lookup';
import { defaultCurrency, resetDefaultCurrency } from '../src/lib/moneyFormat';
import { EMIT_FUNCTION } from '../src/shell/bridge';
import { readPickedFile } from '../src/shell/files';
import { installValidationTexts, validationText } from '../src/shell/formValidationTexts';
import { matchesShortcut } from '../src/shell/hooks/keyboard';
import { AccessProvider, useAccess } from '../src/shell/providers/AccessProvider';
import { applyColours, BrandingProvider, DEFAULT_BRANDING, useBranding } from '../src/shell/providers/BrandingProvider';
import { pollSetupComplete, SpecialtyProvider, useSpecialty } from '../src/shell/providers/SpecialtyProvider';
import { useFormValidation } from '../src/shared/useFormValidation';
import { useLatestOnly } from '../src/shared/useLatestOnly';
import { failWith, failWithKind, fakeHost, type FakeHost } from './fakeHost';

let host: FakeHost | null = null;
afterEach(() => {
  host?.remove();
  host = null;
  vi.restoreAllMocks();
  vi.useRealTimers();
  resetDefaultCurrency();
});

describe('language holder', () => {
  function Probe() {
    const { language, setLanguage, seedFromPreference, t } = useLanguage();
    return (
      <div>
        <span data-testid="text">{t('common.save')}</span>
        <span data-testid="lang">{language}</span>
        <button type="button" onClick={() => setLanguage('es')}>
          es
        </button>
        <button type="button" onClick={() => seedFromPreference('en')}>
          seed
        </button>
      </div>
    );
  }

  it('switches, stores, marks the push pending and sets the document language', async () => {
    localStorage.setItem('language', 'en');
    render(
      <LanguageProvider>
        <Probe />
      </LanguageProvider>,
    );
    expect(screen.getByTestId('text').textContent).toBe('Save');
    await userEvent.click(screen.getByRole('button', { name: 'es' }));
    expect(screen.getByTestId('text').textContent).toBe('Guardar');
    expect(localStorage.getItem('language')).toBe('es');
    expect(localStorage.getItem('language_push_pending')).toBe('es');
    expect(document.documentElement.lang).toBe('es');
  });

  it('seeds from the account only when nothing is stored, without a push', async () => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('es-MX');
    render(
      <LanguageProvider>
        <Probe />
      </LanguageProvider>,
    );
    expect(screen.getByTestId('lang').textContent).toBe('es');
    await userEvent.click(screen.getByRole('button', { name: 'seed' }));
    expect(screen.getByTestId('lang').textContent).toBe('en');
    expect(localStorage.getItem('language')).toBe('en');
    expect(localStorage.getItem('language_push_pending')).toBeNull();
    await userEvent.click(screen.getByRole('button', { name: 'es' }));
    await userEvent.click(screen.getByRole('button', { name: 'seed' }));
    expect(screen.getByTestId('lang').textContent).toBe('es');
  });
});

describe('access holder', () => {
  function Probe() {
    const { permissions, hasPermission, canView } = useAccess();
    return (
      <span data-testid="access">
        {JSON.stringify({ permissions, billing: hasPermission('billing:view'), reports: canView('/reports/x'), settings: canView('/settings') })}
      </span>
    );
  }
  const read = () => JSON.parse(screen.getByTestId('access').textContent!);

  it('reads the permission set and reads again on "access://changed"', async () => {
    let set = ['billing:view'];
    host = fakeHost({ get_my_permissions: () => set });
    render(
      <AccessProvider userId="u1">
        <Probe />
      </AccessProvider>,
    );
    await waitFor(() => expect(read().permissions).toEqual(['billing:view']));
    expect(read()).toMatchObject({ billing: true, reports: false, settings: true });
    set = ['all'];
    act(() => (window as unknown as Record<string, (n: string, p: unknown) => void>)[EMIT_FUNCTION]!('access://changed', null));
    await waitFor(() => expect(read()).toMatchObject({ permissions: ['all'], reports: true }));
  });

  it('takes a null answer as the unrestricted set', async () => {
    host = fakeHost({ get_my_permissions: () => null });
    render(
      <AccessProvider userId="u1">
        <Probe />
      </AccessProvider>,
    );
    await waitFor(() => expect(host!.calls.length).toBeGreaterThan(0));
    await waitFor(() => expect(read()).toMatchObject({ permissions: null, billing: true, reports: true }));
  });

  it('leaves the set open when the read fails', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    host = fakeHost({ get_my_permissions: failWith('Database file not found') });
    render(
      <AccessProvider userId="u1">
        <Probe />
      </AccessProvider>,
    );
    await waitFor(() => expect(host!.calls.length).toBeGreaterThan(0));
    expect(read()).toMatchObject({ permissions: null, billing: true });
  });

  it('answers true everywhere without a holder', () => {
    render(<Probe />);
    expect(read()).toMatchObject({ billing: true, reports: true });
  });
});

describe('branding holder', () => {
  it('applies colours as red-green-blue triplets with their text colours', () => {
    const root = document.createElement('div');
    applyColours({ ...DEFAULT_BRANDING, card_colors: { today: '#22c55e' } }, root);
    expect(root.style.getPropertyValue('--color-primary-500')).toBe('37 99 235');
    expect(root.style.getPropertyValue('--color-primary-fg')).toBe('255 255 255');
    expect(root.style.getPropertyValue('--color-card-today')).toBe('34 197 94');
    expect(root.style.getPropertyValue('--color-card-today-hex')).toBe('#22c55e');
    expect(root.style.getPropertyValue('--color-card-today-fg')).toBe('#000000');
    applyColours({ ...DEFAULT_BRANDING, text_color_mode: 'manual', text_color: '#123456' }, root);
    expect(root.style.getPropertyValue('--color-primary-fg')).toBe('18 52 86');
  });

  function Probe() {
    const b = useBranding()!;
    return (
      <div>
        <span data-testid="b">{JSON.stringify({ name: b.branding.practice_name, loaded: b.brandingLoaded })}</span>
        <button type="button" onClick={() => void b.loadBranding()}>
          load
        </button>
      </div>
    );
  }

  it('loads the stored branding and its currency; a failed load keeps the defaults unloaded', async () => {
    host = fakeHost({ get_branding: () => ({ practice_name: 'Sonrisa', default_currency: 'mxn', primary_color: '#0d9488' }) });
    render(
      <BrandingProvider>
        <Probe />
      </BrandingProvider>,
    );
    await userEvent.click(screen.getByRole('button', { name: 'load' }));
    await waitFor(() => expect(JSON.parse(screen.getByTestId('b').textContent!)).toEqual({ name: 'Sonrisa', loaded: true }));
    expect(defaultCurrency()).toBe('MXN');
  });

  it('logs a failed load and keeps the defaults', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    host = fakeHost({ get_branding: failWith('Failed to read the current branding.') });
    render(
      <BrandingProvider>
        <Probe />
      </BrandingProvider>,
    );
    await userEvent.click(screen.getByRole('button', { name: 'load' }));
    await waitFor(() => expect(err).toHaveBeenCalledWith('Failed to load branding:', expect.anything()));
    expect(JSON.parse(screen.getByTestId('b').textContent!)).toEqual({ name: 'My Practice', loaded: false });
  });
});

describe('specialty holder', () => {
  function Probe() {
    const s = useSpecialty();
    return <span data-testid="s">{JSON.stringify({ list: s.specialties, member: s.hasMemberSpecialty, teeth: s.toothNumbering })}</span>;
  }
  const shown = () => JSON.parse(screen.getByTestId('s').textContent!);

  it.each([
    ['the practice list', '["dental"]', null, { list: ['dental'], member: false, teeth: 'palmer' }],
    ['the member list in its place', '["dental"]', { user_id: 'u1', specialties: '["pediatrics"]', license_number: null }, { list: ['pediatrics'], member: true, teeth: 'palmer' }],
    ['an empty member list', '["dental"]', { user_id: 'u1', specialties: '[]', license_number: null }, { list: [], member: true, teeth: 'palmer' }],
    ['text that is no list as none', 'dental', { user_id: 'u1', specialties: null, license_number: 'L' }, { list: [], member: true, teeth: 'palmer' }],
  ])('reads %s from the stored texts', async (_name, practice, member, expected) => {
    host = fakeHost({
      get_practice_profile: () => ({ id: 'singleton', specialties: practice, tooth_numbering: 'palmer', dental_image_types: null, document_categories: null }),
      get_member_specialty: () => member,
    });
    render(
      <SpecialtyProvider userId="u1">
        <Probe />
      </SpecialtyProvider>,
    );
    await waitFor(() => expect(shown()).toEqual(expected));
  });
});

describe('picked files', () => {
  it('gives the page its own text for an over-size file and keeps the system text', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    localStorage.setItem('language', 'es');
    host = fakeHost({ read_picked_file: failWithKind('File is too large: 209715200 bytes (limit 104857600 bytes)', 'too_large') });
    const err = await readPickedFile('/tmp/x.pdf').catch((e: unknown) => e);
    expect(err).toMatchObject({ message: lookup('es', 'documents.fileTooLarge'), raw: 'File is too large: 209715200 bytes (limit 104857600 bytes)', kind: 'too_large' });
    // The same words without the kind are any other failure.
    host.on('read_picked_file', failWith('File is too large: 209715200 bytes (limit 104857600 bytes)'));
    const plain = await readPickedFile('/tmp/x.pdf').catch((e: unknown) => e);
    expect(plain).toMatchObject({ kind: 'failed', raw: 'File is too large: 209715200 bytes (limit 104857600 bytes)' });
  });

  it('passes other answers and failures through', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    host = fakeHost({ read_picked_file: () => ({ byte_len: 3, mime: 'text/plain', base64: 'Zm9v' }) });
    await expect(readPickedFile('/a')).resolves.toMatchObject({ byte_len: 3, base64: 'Zm9v' });
    host.on('read_picked_file', failWith('This file was not chosen in a file dialog.'));
    await expect(readPickedFile('/etc/shadow')).rejects.toMatchObject({ raw: 'This file was not chosen in a file dialog.' });
  });
});

describe('form validation texts', () => {
  const en = (k: string, f?: string) => lookup('en', k, f);
  const field = (html: string) => {
    const form = document.createElement('form');
    form.innerHTML = html;
    document.body.appendChild(form);
    return form.firstElementChild as HTMLInputElement;
  };

  it.each([
    ['<input required value="">', 'This field is required'],
    ['<select required><option value="">-</option></select>', 'Please choose an option'],
    ['<input type="email" value="nope">', 'Enter a valid email address'],
    ['<input type="url" value="nope">', 'Enter a valid address'],
    ['<input type="number" min="5" value="2">', 'Minimum value is 5'],
    ['<input type="number" max="5" value="9">', 'Maximum value is 5'],
  ])('%s', (html, expected) => {
    const el = field(html);
    expect(validationText(el, en)).toBe(expected);
  });

  it.each([
    ['stepMismatch', 'Enter a valid number'],
    ['tooShort', 'Minimum length is 3'],
    ['tooLong', 'Maximum length is 3'],
    ['patternMismatch', 'Invalid format'],
  ])('%s (states a browser sets only after typing)', (flag, expected) => {
    const el = field('<input minlength="3" maxlength="3">');
    Object.defineProperty(el, 'validity', { value: { [flag]: true } });
    expect(validationText(el, en)).toBe(expected);
  });

  it('replaces the message on invalid and clears it on input', () => {
    const remove = installValidationTexts(() => (k, f) => lookup('es', k, f));
    const el = field('<input required value="">');
    el.checkValidity();
    expect(el.validationMessage).toBe('Este campo es obligatorio');
    el.value = 'x';
    el.dispatchEvent(new Event('input', { bubbles: true }));
    expect(el.validity.customError).toBe(false);
    remove();
  });
});

describe('keyboard shortcuts', () => {
  const ev = (key: string, mods: Partial<KeyboardEventInit> = {}, target?: HTMLElement) => {
    const e = new KeyboardEvent('keydown', { key, ...mods });
    if (target) Object.defineProperty(e, 'target', { value: target });
    return e;
  };
  it.each([
    [ev('k', { ctrlKey: true }), 'K', { ctrl: true }, true],
    [ev('k', { metaKey: true }), 'k', { ctrl: true }, true],
    [ev('k', { ctrlKey: true, shiftKey: true }), 'k', { ctrl: true }, false],
    [ev('k'), 'k', { ctrl: true }, false],
    [ev('n', {}, document.createElement('input')), 'n', {}, false],
    [ev('Escape', {}, document.createElement('textarea')), 'escape', {}, true],
  ])('#%#', (event, key, options, expected) => {
    expect(matchesShortcut(event, key, options)).toBe(expected);
  });
});

describe('page hooks', () => {
  it('useLatestOnly lets only the newest load apply, and none after leaving', () => {
    const { result, unmount } = renderHook(() => useLatestOnly());
    const first = result.current();
    const second = result.current();
    expect(first()).toBe(false);
    expect(second()).toBe(true);
    unmount();
    expect(second()).toBe(false);
  });

  it('useFormValidation stores the first failing message per field', () => {
    const en = (k: string, f?: string) => lookup('en', k, f);
    const rules = { name: { required: true, minLength: 2 }, age: { min: 0 } };
    const { result } = renderHook(() => useFormValidation(rules, en));
    act(() => void result.current.validateAll({ name: 'a', age: -1 }));
    expect(result.current.errors).toEqual({ name: 'Minimum length is 2', age: 'Minimum value is 0' });
    act(() => void result.current.validateField('name', 'ab'));
    expect(result.current.errors).toEqual({ age: 'Minimum value is 0' });
    act(() => result.current.clearErrors());
    expect(result.current.errors).toEqual({});
  });
});

describe('set-up poll', () => {
  it('asks every 750 ms, at most 40 times, until true', async () => {
    vi.useFakeTimers();
    let asked = 0;
    const done = vi.fn();
    pollSetupComplete(async () => ++asked >= 3, done);
    await vi.advanceTimersByTimeAsync(750 * 5);
    expect(asked).toBe(3);
    expect(done).toHaveBeenCalledTimes(1);

    asked = 0;
    const never = vi.fn();
    pollSetupComplete(async () => (++asked, false), never);
    await vi.advanceTimersByTimeAsync(750 * 100);
    expect(asked).toBe(40);
    expect(never).not.toHaveBeenCalled();
  });
});
