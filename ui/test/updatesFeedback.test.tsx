import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { AuthProvider } from '../src/shell/auth/AuthProvider';
import { AuthSession } from '../src/shell/auth/session';
import { buildFeedback, feedbackFailureText, FEEDBACK_MAX_LENGTH } from '../src/shell/feedback/feedback';
import { FeedbackDialog } from '../src/shell/feedback/FeedbackDialog';
import { ToastProvider } from '../src/shell/providers/ToastProvider';
import { FIRST_CHECK_DELAY_MS, UpdatePrompt } from '../src/shell/updates/UpdatePrompt';
import { applyDownloadEvent, UpdaterController, type DownloadEvent, type UpdaterDeps } from '../src/shell/updates/updater';
import type { UpdateOfferReply } from '../src/api/window';
import { appHost } from './appHost';
import type { CommandHandler, FakeHost } from './fakeHost';

const offer = (version = '1.0.23', body: string | null = 'Faster search'): UpdateOfferReply => ({ available: true, version, currentVersion: '1.0.22', date: '2026-12-01', body });

function fakeDeps(over: Partial<UpdaterDeps> = {}) {
  const log = { debug: vi.fn(), info: vi.fn(), error: vi.fn() };
  const seenHeaders: Array<Record<string, string> | undefined> = [];
  const deps: UpdaterDeps = {
    check: async (h) => {
      seenHeaders.push(h);
      return offer();
    },
    install: async (_h, on) => {
      on({ event: 'Started', data: { contentLength: 0 } });
      on({ event: 'Finished' });
    },
    relaunch: vi.fn(async () => undefined),
    token: () => null,
    log,
    ...over,
  };
  return { deps, log, seenHeaders };
}

describe('download progress', () => {
  const run = (events: DownloadEvent[]) => {
    let p = { total: 0, received: 0, percent: 0 };
    return events.map((e) => (p = applyDownloadEvent(p, e)).percent);
  };
  it.each([
    ['an unknown size shows nothing until the end', [{ event: 'Started', data: { contentLength: null } }, { event: 'Progress', data: { chunkLength: 500 } }, { event: 'Finished' }], [0, 0, 100]],
    ['reaching the announced total stays at 99 until finished', [{ event: 'Started', data: { contentLength: 1000 } }, { event: 'Progress', data: { chunkLength: 250 } }, { event: 'Progress', data: { chunkLength: 750 } }, { event: 'Finished' }], [0, 25, 99, 100]],
    ['more bytes than announced never pass 99', [{ event: 'Started', data: { contentLength: 100 } }, { event: 'Progress', data: { chunkLength: 400 } }], [0, 99]],
  ] as Array<[string, DownloadEvent[], number[]]>)('%s', (_name, events, expected) => {
    expect(run(events)).toEqual(expected);
  });
});

describe('updater', () => {
  it('keeps an offer, carries the member token, and only a non-silent empty check says up to date', async () => {
    let answer: UpdateOfferReply | null = offer();
    const { deps, seenHeaders, log } = fakeDeps({ token: () => 'at-9' });
    deps.check = async (h) => {
      seenHeaders.push(h);
      return answer;
    };
    const u = new UpdaterController(deps);
    await u.checkForUpdates({ silent: true });
    expect(u.getState()).toMatchObject({ updateAvailable: true, updateInfo: { version: '1.0.23', body: 'Faster search' }, upToDate: false });
    expect(u.promptVisible).toBe(true);
    expect(seenHeaders[0]).toEqual({ Authorization: 'Bearer at-9' });
    expect(log.info).toHaveBeenCalledWith('[Updater] Update available', { version: '1.0.23' });
    answer = null;
    await u.checkForUpdates({ silent: true });
    expect(u.getState()).toMatchObject({ updateAvailable: false, updateInfo: null, upToDate: false });
    await u.checkForUpdates();
    expect(u.getState().upToDate).toBe(true);
  });

  it('sends no Authorization without a stored token and ignores a check while another runs', async () => {
    let release: (v: UpdateOfferReply | null) => void = () => undefined;
    const { deps, seenHeaders } = fakeDeps();
    deps.check = (h) => {
      seenHeaders.push(h);
      return new Promise((r) => (release = r));
    };
    const u = new UpdaterController(deps);
    const first = u.checkForUpdates();
    await u.checkForUpdates();
    expect(seenHeaders).toEqual([undefined]);
    release(null);
    await first;
    expect(u.getState().isChecking).toBe(false);
  });

  it('a failed check keeps the catalogue text and logs the error', async () => {
    const { deps, log } = fakeDeps({ check: async () => Promise.reject(new Error('offline')) });
    const u = new UpdaterController(deps);
    await u.checkForUpdates({ silent: true });
    expect(u.getState().error).toBe('update.checkFailed');
    expect(log.error).toHaveBeenCalledWith('[Updater] Error checking for updates', expect.objectContaining({ error: 'offline' }));
  });

  it('downloads, reaches 100 and relaunches', async () => {
    const { deps } = fakeDeps();
    const u = new UpdaterController(deps);
    await u.checkForUpdates();
    await u.downloadAndInstall();
    expect(u.getState().downloadProgress).toBe(100);
    expect(deps.relaunch).toHaveBeenCalledTimes(1);
  });

  it('an offer withdrawn before the download hides the prompt instead of failing', async () => {
    let answer: UpdateOfferReply | null = offer();
    const { deps } = fakeDeps({ check: async () => answer });
    const install = vi.fn(deps.install);
    deps.install = install;
    const u = new UpdaterController(deps);
    await u.checkForUpdates({ silent: true });
    answer = null;
    await u.downloadAndInstall();
    expect(install).not.toHaveBeenCalled();
    expect(u.getState()).toMatchObject({ updateAvailable: false, isDownloading: false, error: null });
    expect(u.promptVisible).toBe(false);
  });

  it('a failed install ends the download with the install text and names the version', async () => {
    const { deps, log } = fakeDeps({ install: async () => Promise.reject(new Error('digest mismatch')) });
    const u = new UpdaterController(deps);
    await u.checkForUpdates();
    await u.downloadAndInstall();
    expect(u.getState()).toMatchObject({ isDownloading: false, error: 'update.installFailed' });
    expect(log.error).toHaveBeenCalledWith('[Updater] Error installing update', expect.objectContaining({ error: 'digest mismatch', targetVersion: '1.0.23' }));
    expect(deps.relaunch).not.toHaveBeenCalled();
  });
});

describe('feedback body', () => {
  it.each([
    ['email of blanks is left out', { type: 'feature', message: ' More reports ', email: '   ', appVersion: '1.0.22' }, { app: 'kalvoro', type: 'feature', message: 'More reports', appVersion: '1.0.22' }],
    ['email and bug type kept', { type: 'bug', message: 'Crash', email: ' ana@x.test ', appVersion: null }, { app: 'kalvoro', type: 'bug', message: 'Crash', email: 'ana@x.test' }],
    ['blank message gives nothing', { type: 'bug', message: ' \n ', email: '', appVersion: '1' }, null],
  ] as const)('%s', (_n, input, expected) => {
    expect(buildFeedback({ ...input })).toEqual(expected);
  });

  it('never sends more than the limit, and names the failure', () => {
    expect(buildFeedback({ type: 'feature', message: 'x'.repeat(FEEDBACK_MAX_LENGTH + 10), email: '', appVersion: null })!.message).toHaveLength(FEEDBACK_MAX_LENGTH);
    expect(feedbackFailureText({ status: 400, body: JSON.stringify({ error: { message: 'Message too long' } }) })).toBe('Message too long');
    expect(feedbackFailureText({ status: 502, body: '<html>' })).toBe('HTTP 502');
  });
});

describe('update prompt and feedback dialog', () => {
  let host: FakeHost;
  beforeEach(() => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  });
  afterEach(() => {
    host?.remove();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  async function mount(ui: React.ReactNode, handlers: Record<string, CommandHandler> = {}) {
    host = appHost({ remembered: true, handlers });
    const session = new AuthSession();
    await session.start();
    render(
      <LanguageProvider>
        <AuthProvider session={session}>
          <ToastProvider>{ui}</ToastProvider>
        </AuthProvider>
      </LanguageProvider>,
    );
  }

  it('asks once after start, shows the notes, and Later puts the prompt away', async () => {
    const { deps } = fakeDeps();
    const check = vi.fn(deps.check);
    deps.check = check;
    vi.useFakeTimers({ shouldAdvanceTime: true });
    await mount(<UpdatePrompt deps={deps} />);
    expect(check).not.toHaveBeenCalled();
    await act(async () => {
      vi.advanceTimersByTime(FIRST_CHECK_DELAY_MS);
    });
    expect(await screen.findByRole('dialog', { name: 'Update Available' })).toBeTruthy();
    expect(screen.getByText('Version 1.0.23')).toBeTruthy();
    expect(screen.getByText('Faster search')).toBeTruthy();
    expect(check).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole('button', { name: 'Later' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('sends feedback without a blank e-mail, thanks the member and closes', async () => {
    const bodies: unknown[] = [];
    const onClose = vi.fn();
    await mount(<FeedbackDialog onClose={onClose} />, {
      qv_api_request: (args) => {
        const req = args.req as { url: string; method: string; body: string | null };
        if (req.url === '/feedback') {
          bodies.push(JSON.parse(req.body ?? 'null'));
          return { status: 201, body: JSON.stringify({ success: true }) };
        }
        return { status: 200, body: JSON.stringify({ success: true, data: {} }) };
      },
    });
    const send = screen.getByRole('button', { name: 'Send feedback' }) as HTMLButtonElement;
    expect(send.disabled).toBe(true);
    expect((screen.getByLabelText('Your email (optional)') as HTMLInputElement).value).toBe('u1@clinic.test');
    fireEvent.change(screen.getByLabelText('Your email (optional)'), { target: { value: '   ' } });
    fireEvent.change(screen.getByLabelText(/Message/), { target: { value: 'Please add SMS reminders' } });
    fireEvent.change(screen.getByLabelText('Type'), { target: { value: 'bug' } });
    expect(screen.getByText('24 / 5000')).toBeTruthy();
    fireEvent.click(send);
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(bodies).toEqual([{ app: 'kalvoro', type: 'bug', message: 'Please add SMS reminders', appVersion: '1.0.22' }]);
    expect(await screen.findByText('Thanks, your feedback was sent')).toBeTruthy();
  });

  it('a refused send keeps the dialog and what was typed', async () => {
    const onClose = vi.fn();
    await mount(<FeedbackDialog onClose={onClose} />, {
      qv_api_request: () => ({ status: 500, body: JSON.stringify({ success: false, error: { message: 'down' } }) }),
    });
    fireEvent.change(screen.getByLabelText(/Message/), { target: { value: 'Export to PDF' } });
    fireEvent.click(screen.getByRole('button', { name: 'Send feedback' }));
    expect(await screen.findByText('Could not send your feedback. Please try again.')).toBeTruthy();
    expect(onClose).not.toHaveBeenCalled();
    expect((screen.getByLabelText(/Message/) as HTMLTextAreaElement).value).toBe('Export to PDF');
  });
});
