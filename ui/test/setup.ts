import { cleanup, configure } from '@testing-library/react';
import { afterEach } from 'vitest';
import { loadCatalogue } from '../src/i18n/catalogue';

// A first render on a cold, busy machine (a fresh checkout, every test file at once) can take longer
// than the library's default second before a lazily loaded page appears.
configure({ asyncUtilTimeout: 5000 });

// Pages read their texts synchronously; the app loads them before its first paint.
await Promise.all([loadCatalogue('en'), loadCatalogue('es')]);

afterEach(() => {
  cleanup();
  // A file that runs in plain Node (no page) has no storage to clear.
  if (typeof localStorage !== 'undefined') localStorage.clear();
});
