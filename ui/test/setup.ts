import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';
import { loadCatalogue } from '../src/i18n/catalogue';

// Pages read their texts synchronously; the app loads them before its first paint.
await Promise.all([loadCatalogue('en'), loadCatalogue('es')]);

afterEach(() => {
  cleanup();
  localStorage.clear();
});
