import { checkForUpdate, downloadAndInstallUpdate, type UpdateOfferReply } from '../../api/window';
import { appLog } from '../logger';
import { restartApp } from '../startup/restart';

/** What a newer release offers. */
export interface UpdateOffer {
  version: string;
  date: string | null;
  body: string | null;
}

export interface UpdaterState {
  updateAvailable: boolean;
  updateInfo: UpdateOffer | null;
  isChecking: boolean;
  isDownloading: boolean;
  downloadProgress: number;
  /** A catalogue key, or null. */
  error: string | null;
  upToDate: boolean;
}

export const INITIAL_UPDATER_STATE: UpdaterState = {
  updateAvailable: false,
  updateInfo: null,
  isChecking: false,
  isDownloading: false,
  downloadProgress: 0,
  error: null,
  upToDate: false,
};

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export interface DownloadProgress {
  total: number;
  received: number;
  percent: number;
}

/**
 * One download event applied to the progress: the size announced at the start (0 when unknown),
 * chunks added while they arrive (never past 99 % before the end), and 100 % once finished.
 */
export function applyDownloadEvent(p: DownloadProgress, e: DownloadEvent): DownloadProgress {
  switch (e.event) {
    case 'Started': {
      const total = typeof e.data.contentLength === 'number' && e.data.contentLength > 0 ? e.data.contentLength : 0;
      return { total, received: 0, percent: 0 };
    }
    case 'Progress': {
      const received = p.received + Math.max(0, e.data.chunkLength);
      const percent = p.total > 0 ? Math.min((received / p.total) * 100, 99) : p.percent;
      return { total: p.total, received, percent };
    }
    case 'Finished':
      return { ...p, percent: 100 };
  }
}

export interface UpdaterDeps {
  check: (headers: Record<string, string> | undefined) => Promise<UpdateOfferReply | null>;
  install: (headers: Record<string, string> | undefined, onEvent: (e: DownloadEvent) => void) => Promise<void>;
  relaunch: () => Promise<void>;
  /** The member's stored access token, or null. */
  token: () => string | null;
  log: Pick<typeof appLog, 'debug' | 'info' | 'error'>;
}

function rawText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

function offerOf(reply: UpdateOfferReply | null): UpdateOffer | null {
  if (!reply || reply.available === false || typeof reply.version !== 'string' || !reply.version) return null;
  return { version: reply.version, date: reply.date ?? null, body: reply.body ?? null };
}

/** The shell's updater as the interface drives it: checks, the kept offer, the download and the prompt. */
export class UpdaterController {
  private state: UpdaterState = INITIAL_UPDATER_STATE;
  private listeners = new Set<() => void>();
  private offer: UpdateOffer | null = null;
  private dismissed = false;

  constructor(private readonly deps: UpdaterDeps) {}

  getState = (): UpdaterState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(patch: Partial<UpdaterState>) {
    this.state = { ...this.state, ...patch };
    for (const l of this.listeners) l();
  }

  private headers(): Record<string, string> | undefined {
    const token = this.deps.token();
    return token ? { Authorization: `Bearer ${token}` } : undefined;
  }

  /** Whether the prompt is drawn: an offer exists and the member has not put it off. */
  get promptVisible(): boolean {
    return this.state.updateAvailable && !this.dismissed;
  }

  checkForUpdates = async ({ silent = false }: { silent?: boolean } = {}): Promise<void> => {
    if (this.state.isChecking || this.state.isDownloading) return;
    this.set({ isChecking: true, error: null, upToDate: false });
    this.deps.log.debug('[Updater] Checking for updates...');
    try {
      const offer = offerOf(await this.deps.check(this.headers()));
      if (offer) {
        this.deps.log.info('[Updater] Update available', { version: offer.version });
        this.offer = offer;
        this.set({ isChecking: false, updateAvailable: true, updateInfo: offer });
      } else {
        this.offer = null;
        this.set({ isChecking: false, updateAvailable: false, updateInfo: null, upToDate: !silent });
      }
    } catch (e) {
      this.deps.log.error('[Updater] Error checking for updates', { error: rawText(e), raw: e });
      this.set({ isChecking: false, error: 'update.checkFailed' });
    }
  };

  downloadAndInstall = async (): Promise<void> => {
    if (!this.offer || this.state.isDownloading) return;
    const target = this.offer;
    this.set({ isDownloading: true, downloadProgress: 0, error: null });
    let again: UpdateOffer | null;
    try {
      again = offerOf(await this.deps.check(this.headers()));
    } catch (e) {
      this.deps.log.error('[Updater] Error re-checking before download', { error: rawText(e), raw: e });
      this.set({ isDownloading: false, error: 'update.checkFailed' });
      return;
    }
    if (!again) {
      this.deps.log.info('[Updater] The update is no longer offered; withdrawing the prompt');
      this.offer = null;
      this.set({ isDownloading: false, updateAvailable: false, updateInfo: null });
      return;
    }
    this.offer = again;
    let progress: DownloadProgress = { total: 0, received: 0, percent: 0 };
    try {
      this.deps.log.info('[Updater] Downloading update...');
      await this.deps.install(this.headers(), (e) => {
        progress = applyDownloadEvent(progress, e);
        if (e.event === 'Started') this.deps.log.info('[Updater] Download started', { size: progress.total });
        if (e.event === 'Finished') this.deps.log.info('[Updater] Download finished');
        this.set({ downloadProgress: progress.percent });
      });
      this.deps.log.info('[Updater] Installing update and relaunching...');
      await this.deps.relaunch();
    } catch (e) {
      this.deps.log.error('[Updater] Error installing update', { error: rawText(e), raw: e, targetVersion: again.version ?? target.version });
      this.set({ isDownloading: false, error: 'update.installFailed' });
    }
  };

  /** Hides the prompt until the next start; a running download goes on. */
  dismissUpdate = (): void => {
    this.dismissed = true;
    this.set({});
  };
}

/** The shell's own updater: it reports no chunks, so the progress jumps from 0 to 100 at the end. */
export function shellUpdaterDeps(token: () => string | null): UpdaterDeps {
  return {
    check: (headers) => checkForUpdate(headers),
    install: async (headers, onEvent) => {
      onEvent({ event: 'Started', data: { contentLength: 0 } });
      await downloadAndInstallUpdate(headers);
      onEvent({ event: 'Finished' });
    },
    relaunch: () => restartApp(),
    token,
    log: appLog,
  };
}
