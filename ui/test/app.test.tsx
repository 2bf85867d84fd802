import { render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { App } from '../src/shell/App';
import { fakeHost, type FakeHost } from './fakeHost';

describe('first screen', () => {
  let host: FakeHost | null = null;
  afterEach(() => {
    host?.remove();
    host = null;
    vi.restoreAllMocks();
  });

  it('renders without the desktop shell', async () => {
    render(<App />);
    expect(await screen.findByTestId('home')).toBeTruthy();
  });

  it('asks the system for a start-up error and shows it', async () => {
    host = fakeHost({ get_startup_error: () => 'Database initialization timed out after 60 seconds.' });
    render(<App />);
    expect(await screen.findByRole('alert')).toBeTruthy();
    expect(screen.getByText('Database initialization timed out after 60 seconds.')).toBeTruthy();
    expect(host.calls.map((c) => c.cmd)).toContain('get_startup_error');
  });

  it('shows the home screen when the system started cleanly', async () => {
    host = fakeHost({ get_startup_error: () => null });
    render(<App />);
    expect(await screen.findByTestId('home')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
