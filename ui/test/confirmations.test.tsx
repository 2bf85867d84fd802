// How many confirmations stand after a run of quick saves. (Where the focus goes after a busy
// control or a dialog over another is the real window's to show: the billing journey presses keys.)
import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { Button } from '../src/shared/Button';
import { ToastProvider, useToast } from '../src/shell/providers/ToastProvider';


function Chart() {
  const toast = useToast();
  return (
    <>
      <Button onClick={() => toast.success('Caries saved on tooth 11')}>Chart 11</Button>
      <Button onClick={() => toast.success('Caries saved on tooth 12')}>Chart 12</Button>
      <Button onClick={() => toast.success('Filling saved on tooth 13')}>Chart 13</Button>
      <Button onClick={() => toast.error('Tooth 14 not saved')}>Fail 14</Button>
      <Button onClick={() => toast.success('Invoice created', undefined, undefined, { label: 'Open', onClick: () => undefined })}>Bill</Button>
    </>
  );
}

describe('confirmations', () => {
  it('stand one at a time, beside the errors and the notices with an action', async () => {
    render(
      <LanguageProvider>
        <ToastProvider>
          <Chart />
        </ToastProvider>
      </LanguageProvider>,
    );
    const user = userEvent.setup();
    await user.click(screen.getByRole('button', { name: 'Fail 14' }));
    for (const tooth of ['11', '12', '13']) await user.click(screen.getByRole('button', { name: `Chart ${tooth}` }));
    await user.click(screen.getByRole('button', { name: 'Bill' }));
    const shown = () => [...document.querySelectorAll('.toast-title, .toast strong')].map((n) => n.textContent);
    await act(async () => undefined);
    const titles = shown();
    expect(titles).toContain('Filling saved on tooth 13');
    expect(titles).toContain('Tooth 14 not saved');
    expect(titles).toContain('Invoice created');
    expect(titles.filter((x) => x?.includes('saved on tooth'))).toEqual(['Filling saved on tooth 13']);
  });
});
