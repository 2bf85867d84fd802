import { act, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { DEVICE_KEY_CHANGED_EVENT, EncryptionGate } from '../src/pages/crypto/EncryptionGate';
import { AuthProvider } from '../src/shell/auth/AuthProvider';
import { AuthSession } from '../src/shell/auth/session';
import { ToastProvider } from '../src/shell/providers/ToastProvider';
import { fakeHost, failWith, type CommandHandler, type FakeHost } from './fakeHost';

const PHRASE = 'legal winner thank year wave sausage worth useful legal winner thank yellow';
const WORDS = PHRASE.split(' ');

describe('encryption set-up gate', () => {
  let host: FakeHost;
  let done: ReturnType<typeof vi.fn>;
  let keyChanged: number;
  const onKeyChanged = () => {
    keyChanged += 1;
  };

  beforeEach(() => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    done = vi.fn();
    keyChanged = 0;
    window.addEventListener(DEVICE_KEY_CHANGED_EVENT, onKeyChanged);
  });
  afterEach(() => {
    window.removeEventListener(DEVICE_KEY_CHANGED_EVENT, onKeyChanged);
    host?.remove();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  const advance = async (ms: number) => {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });
  };

  const show = async (handlers: Record<string, CommandHandler>) => {
    host = fakeHost({
      crypto_bootstrap_status: () => ({ bootstrapped: false }),
      crypto_consume_pending_envelopes: () => ({ pending: 0, installedMaster: false }),
      crypto_publish_identity_key: () => null,
      crypto_enroll_peers: () => null,
      trace_frontend: () => null,
      ...handlers,
    });
    render(
      <MemoryRouter>
        <LanguageProvider>
          <AuthProvider session={new AuthSession()}>
            <ToastProvider>
              <EncryptionGate onDone={done} />
            </ToastProvider>
          </AuthProvider>
        </LanguageProvider>
      </MemoryRouter>,
    );
    await advance(0);
  };
  const calls = (cmd: string) => host.calls.filter((c) => c.cmd === cmd);

  it('is done at once on a device that holds its keys', async () => {
    await show({ crypto_bootstrap_status: () => ({ bootstrapped: true }) });
    expect(done).toHaveBeenCalledTimes(1);
    expect(calls('crypto_consume_pending_envelopes')).toHaveLength(0);
  });

  it('finishes without the choice when a trusted device sends the key within the window', async () => {
    let n = 0;
    await show({ crypto_consume_pending_envelopes: () => (++n < 3 ? { pending: n - 1, installedMaster: false } : { pending: 1, installedMaster: true }) });
    expect(screen.getByText('Looking for keys sent by a trusted device...')).toBeTruthy();
    expect(screen.getByText(/checking with the platform\.\.\./)).toBeTruthy();
    await advance(1_499);
    expect(calls('crypto_consume_pending_envelopes')).toHaveLength(0);
    await advance(1);
    expect(screen.getByText(/no envelopes pending yet/)).toBeTruthy();
    await advance(1_500);
    expect(screen.getByText(/1 envelope pending - processing/)).toBeTruthy();
    expect(screen.getByText(/3\.0s \/ 10s/)).toBeTruthy();
    await advance(1_500);
    expect(done).toHaveBeenCalledTimes(1);
    expect(keyChanged).toBe(1);
    expect(calls('crypto_enroll_peers')).toHaveLength(1);
    expect(screen.queryByText('How would you like to set up encryption?')).toBeNull();
  });

  it('creates a key, shows the 12 words and accepts the requested word typed with capitals and blanks', async () => {
    vi.spyOn(globalThis.crypto, 'getRandomValues').mockImplementation(<T extends ArrayBufferView | null>(a: T): T => {
      (a as unknown as Uint32Array)[0] = 4; // word number 5
      return a;
    });
    await show({
      crypto_consume_pending_envelopes: failWith('Command crypto_consume_pending_envelopes not found'),
      crypto_bootstrap: () => ({ recoveryPhrase: PHRASE, devicePublicKey: 'PK' }),
      crypto_publish_identity_key: failWith('AUTH_REQUIRED'),
    });
    await advance(10_000);
    expect(screen.getByText('How would you like to set up encryption?')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: /Create a new master key/ }));
    await advance(0);
    expect(screen.getByText('Save your recovery phrase')).toBeTruthy();
    for (const w of WORDS) expect(screen.getAllByText(w).length).toBeGreaterThan(0);
    expect(screen.getByText('01')).toBeTruthy();
    expect(screen.getByText('12')).toBeTruthy();

    const field = screen.getByLabelText('To confirm, type word number 5') as HTMLInputElement;
    expect(field.disabled).toBe(true);
    expect(field.getAttribute('autocomplete')).toBe('off');
    expect(field.getAttribute('spellcheck')).toBe('false');
    const confirm = screen.getByRole('button', { name: 'Confirm and continue' }) as HTMLButtonElement;
    expect(confirm.disabled).toBe(true);

    fireEvent.click(screen.getByRole('checkbox'));
    fireEvent.change(field, { target: { value: 'sausage' } });
    fireEvent.click(confirm);
    await advance(0);
    expect(screen.getByText('Word does not match')).toBeTruthy();
    expect(done).not.toHaveBeenCalled();

    fireEvent.change(field, { target: { value: '  WAVE ' } });
    // The notice about the wrong word goes as soon as the word is typed again.
    expect(screen.queryByText('Word does not match')).toBeNull();
    fireEvent.click(confirm);
    await advance(0);
    expect(done).toHaveBeenCalledTimes(1);
    expect(screen.queryByText('Word does not match')).toBeNull();
    expect(screen.getByText('Public key was not published')).toBeTruthy();
    expect(keyChanged).toBe(1);
    // The words are gone from the screen once confirmed.
    expect(screen.queryByText('sausage')).toBeNull();
  });

  it('ends in the error state when the new phrase does not have 12 words, and Retry checks again', async () => {
    await show({ crypto_bootstrap: () => ({ recoveryPhrase: WORDS.slice(0, 11).join(' '), devicePublicKey: 'PK' }) });
    fireEvent.click(screen.getByRole('button', { name: 'Continue setup manually' }));
    await advance(0);
    fireEvent.click(screen.getByRole('button', { name: /Create a new master key/ }));
    await advance(0);
    expect(screen.getByText('Could not prepare encryption')).toBeTruthy();
    expect(screen.getByText('expected 12 words, got 11')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await advance(0);
    expect(calls('crypto_bootstrap_status')).toHaveLength(2);
    expect(screen.getByText('Looking for keys sent by a trusted device...')).toBeTruthy();
  });

  it('restores from the 12 typed words, refusing an incomplete phrase before the system sees it', async () => {
    let attempts = 0;
    await show({
      crypto_restore_from_phrase: (args) => {
        attempts += 1;
        if (attempts === 1) throw 'invalid recovery phrase: the mnemonic has an invalid checksum';
        expect(args.phrase).toBe(PHRASE);
        return { devicePublicKey: 'PK' };
      },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Continue setup manually' }));
    await advance(0);
    fireEvent.click(screen.getByRole('button', { name: /Restore from a recovery phrase/ }));
    await advance(0);
    const fields = WORDS.map((_, i) => screen.getByLabelText(`Recovery word ${i + 1}`) as HTMLInputElement);
    expect(fields).toHaveLength(12);
    WORDS.slice(0, 11).forEach((w, i) => fireEvent.change(fields[i]!, { target: { value: w } }));
    fireEvent.click(screen.getByRole('button', { name: 'Restore' }));
    await advance(0);
    expect(screen.getByText('Phrase incomplete')).toBeTruthy();
    expect(calls('crypto_restore_from_phrase')).toHaveLength(0);

    fireEvent.change(fields[11]!, { target: { value: ' Yellow ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Restore' }));
    await advance(0);
    expect(screen.getByText('Could not restore')).toBeTruthy();
    expect(screen.getByText(/invalid checksum/)).toBeTruthy();
    expect(done).not.toHaveBeenCalled();
    expect((screen.getByLabelText('Recovery word 1') as HTMLInputElement).value).toBe('legal');

    fireEvent.click(screen.getByRole('button', { name: 'Restore' }));
    await advance(0);
    expect(done).toHaveBeenCalledTimes(1);
    expect(calls('crypto_publish_identity_key')).toHaveLength(1);
  });
});
