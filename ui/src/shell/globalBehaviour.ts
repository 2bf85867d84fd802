import { programVersion } from '../api/window';
import { keepFocusThroughBusyControls } from '../shared/focus';
import { appLog } from './logger';

const SWALLOWED = (ev: KeyboardEvent): boolean => {
  const mod = ev.ctrlKey || ev.metaKey;
  const key = ev.key.toLowerCase();
  if (ev.key === 'F12') return true;
  if (mod && ev.shiftKey && (key === 'i' || key === 'j' || key === 'c')) return true;
  if (mod && !ev.shiftKey && (key === 'u' || key === 's' || key === 'p')) return true;
  return false;
};

let installed = false;

/** Once per page load: no context menu or developer shortcuts, and a start line in the log. */
export function installGlobalBehaviour(): void {
  if (installed) return;
  installed = true;
  keepFocusThroughBusyControls();
  window.addEventListener('contextmenu', (ev) => ev.preventDefault());
  window.addEventListener(
    'keydown',
    (ev) => {
      if (!SWALLOWED(ev)) return;
      ev.preventDefault();
      ev.stopPropagation();
    },
    true,
  );
  programVersion().then(
    (version) => appLog.info('Application started', { version, userAgent: navigator.userAgent, language: navigator.language }),
    () => appLog.info('Application started', { version: null, userAgent: navigator.userAgent, language: navigator.language }),
  );
}
