// A restore is applied by the next start, in a run that does not know it was asked for: the run
// that staged it leaves the file's name here, and the next run confirms it once it has started.
const KEY = 'kalvoro_restore_staged';

export function rememberStagedRestore(file: string): void {
  try {
    localStorage.setItem(KEY, JSON.stringify({ file }));
  } catch {
    // No storage: the restore still happens, only unconfirmed.
  }
}

/** The file of a restore staged by an earlier run, taken once. */
export function takeStagedRestore(): string | null {
  try {
    const raw = localStorage.getItem(KEY);
    localStorage.removeItem(KEY);
    if (!raw) return null;
    const file = (JSON.parse(raw) as { file?: unknown }).file;
    return typeof file === 'string' && file.length <= 1000 ? file : null;
  } catch {
    return null;
  }
}
