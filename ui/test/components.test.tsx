import { act, fireEvent, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { ConfirmDialogProvider, useConfirm, type ConfirmRequest } from '../src/shell/providers/ConfirmDialogProvider';
import { ToastProvider, useToast } from '../src/shell/providers/ToastProvider';
import { CurrencyTotalsView } from '../src/shared/CurrencyTotals';
import { LoadFailedBanner } from '../src/shared/LoadFailedBanner';
import { Pager } from '../src/shared/pagination';
import { PatientSelect } from '../src/shared/PatientSelect';
import { SearchInput } from '../src/shared/SearchInput';
import { resetDefaultCurrency, setDefaultCurrency } from '../src/lib/moneyFormat';

describe('Pager', () => {
  it('is absent for a list of one page', () => {
    const { container } = render(<Pager page={0} pageCount={1} onChange={() => undefined} />);
    expect(container.innerHTML).toBe('');
  });

  it('asks for neighbouring pages and disables the ends', async () => {
    const onChange = vi.fn();
    render(<Pager page={0} pageCount={3} onChange={onChange} />);
    const nav = screen.getByRole('navigation', { name: 'Pages' });
    expect(within(nav).getByText('Page 1 of 3')).toBeTruthy();
    expect((within(nav).getByRole('button', { name: 'Previous' }) as HTMLButtonElement).disabled).toBe(true);
    await userEvent.click(within(nav).getByRole('button', { name: 'Next' }));
    expect(onChange).toHaveBeenCalledWith(1);
  });
});

describe('SearchInput', () => {
  it('clears and refocuses, and shows counts', async () => {
    function Box() {
      const [v, setV] = useState('ana');
      return <SearchInput value={v} onChange={setV} label="Search patients" shown={3} total={10} />;
    }
    render(<Box />);
    const field = screen.getByRole('searchbox', { name: 'Search patients' }) as HTMLInputElement;
    expect(field.placeholder).toBe('Search patients');
    expect(field.parentElement!.querySelector('.search-mark svg[data-icon="search"]')).not.toBeNull();
    expect(screen.getByText('Showing 3 of 10')).toBeTruthy();
    await userEvent.click(screen.getByRole('button', { name: 'Clear search' }));
    expect(field.value).toBe('');
    expect(document.activeElement).toBe(field);
    expect(screen.queryByRole('button', { name: 'Clear search' })).toBeNull();
  });
});

function ConfirmTrigger({ request }: { request: ConfirmRequest }) {
  const { confirm } = useConfirm();
  return (
    <button type="button" onClick={() => confirm(request)}>
      open
    </button>
  );
}

describe('confirmation dialog', () => {
  it('puts the first focus on Cancel for a danger request, so Enter on the trigger does not confirm', async () => {
    const onConfirm = vi.fn();
    render(
      <ConfirmDialogProvider>
        <ConfirmTrigger request={{ title: 'Delete patient?', message: 'Gone for good', variant: 'danger', onConfirm }} />
      </ConfirmDialogProvider>,
    );
    screen.getByRole('button', { name: 'open' }).focus();
    await userEvent.keyboard('{Enter}');
    const dialog = screen.getByRole('alertdialog');
    expect(document.activeElement).toBe(within(dialog).getByRole('button', { name: 'Cancel' }));
    expect(onConfirm).not.toHaveBeenCalled();
  });

  it('focuses Confirm for other variants and closes before running onConfirm', async () => {
    const onConfirm = vi.fn();
    render(
      <ConfirmDialogProvider>
        <ConfirmTrigger request={{ title: 'Send?', message: 'm', onConfirm }} />
      </ConfirmDialogProvider>,
    );
    await userEvent.click(screen.getByRole('button', { name: 'open' }));
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Confirm' }));
    await userEvent.keyboard('{Enter}');
    expect(onConfirm).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });

  it('with awaitConfirm shows the busy text until the work settles', async () => {
    let finish: () => void = () => undefined;
    const onConfirm = () => new Promise<void>((r) => (finish = r));
    render(
      <ConfirmDialogProvider>
        <ConfirmTrigger request={{ title: 'Restore?', message: 'm', awaitConfirm: true, busyText: 'Restoring...', onConfirm }} />
      </ConfirmDialogProvider>,
    );
    await userEvent.click(screen.getByRole('button', { name: 'open' }));
    await userEvent.click(screen.getByRole('button', { name: 'Confirm' }));
    const busy = screen.getByRole('button', { name: 'Restoring...' }) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Cancel' }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => finish());
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });

  it('Escape cancels and runs onCancel; Tab stays inside', async () => {
    const onCancel = vi.fn();
    render(
      <ConfirmDialogProvider>
        <ConfirmTrigger request={{ title: 'Leave?', message: 'm', onCancel }} />
      </ConfirmDialogProvider>,
    );
    const trigger = screen.getByRole('button', { name: 'open' });
    await userEvent.click(trigger);
    await userEvent.tab();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Cancel' }));
    await userEvent.tab();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Confirm' }));
    await userEvent.keyboard('{Escape}');
    expect(onCancel).toHaveBeenCalledTimes(1);
    expect(document.activeElement).toBe(trigger);
  });
});

describe('toasts', () => {
  afterEach(() => vi.useRealTimers());

  function Adder({ duration, type = 'info' as const }: { duration?: number; type?: 'info' | 'error' }) {
    const toast = useToast();
    return (
      <button type="button" onClick={() => toast[type]('Saved', 'All good', duration)}>
        add
      </button>
    );
  }

  it('keeps a toast with duration 0 until closed', () => {
    vi.useFakeTimers();
    render(
      <ToastProvider>
        <Adder duration={0} />
      </ToastProvider>,
    );
    fireEvent.click(screen.getByRole('button', { name: 'add' }));
    act(() => vi.advanceTimersByTime(60_000));
    expect(screen.getByRole('status')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss notification' }));
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('removes an info toast after 5 s and an error after 8 s, errors as alerts', () => {
    vi.useFakeTimers();
    render(
      <ToastProvider>
        <Adder />
        <Adder type="error" />
      </ToastProvider>,
    );
    const [info, error] = screen.getAllByRole('button', { name: 'add' });
    fireEvent.click(info!);
    fireEvent.click(error!);
    expect(screen.getByRole('alert')).toBeTruthy();
    act(() => vi.advanceTimersByTime(5000));
    expect(screen.queryByRole('status')).toBeNull();
    expect(screen.getByRole('alert')).toBeTruthy();
    act(() => vi.advanceTimersByTime(3000));
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('PatientSelect', () => {
  const patients = Array.from({ length: 130 }, (_, i) => ({
    id: `p${i}`,
    first_name: i < 120 ? `Ana${String(i).padStart(3, '0')}` : `Luis${i}`,
    last_name: 'Ruiz',
  }));

  it('shows 50 of 120 matches with the narrowing line, and picks with the keyboard', async () => {
    const onChange = vi.fn();
    render(<PatientSelect patients={patients} value="" onChange={onChange} />);
    const button = screen.getByRole('button', { name: 'Select a patient' });
    await userEvent.click(button);
    await userEvent.type(screen.getByRole('searchbox'), 'ana');
    expect(screen.getAllByRole('option')).toHaveLength(50);
    expect(screen.getByText('Showing 50 of 120. Keep typing to narrow the list.')).toBeTruthy();
    await userEvent.keyboard('{ArrowDown}{ArrowDown}{Enter}');
    expect(onChange).toHaveBeenCalledWith('p2', expect.objectContaining({ id: 'p2' }));
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(document.activeElement).toBe(button);
  });

  it('Escape closes the list without reaching an enclosing handler', async () => {
    const outer = vi.fn();
    render(
      <div onKeyDown={(e) => e.key === 'Escape' && outer()}>
        <PatientSelect patients={patients} value="p0" onChange={() => undefined} />
      </div>,
    );
    await userEvent.click(screen.getByRole('button', { name: 'Ana000 Ruiz' }));
    await userEvent.keyboard('{Escape}');
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(outer).not.toHaveBeenCalled();
  });

  it('tells an empty roster from no match, and puts the empty option first', async () => {
    const { rerender } = render(<PatientSelect patients={[]} value="" onChange={() => undefined} />);
    await userEvent.click(screen.getByRole('button'));
    expect(screen.getByText('No patients yet')).toBeTruthy();
    rerender(<PatientSelect patients={patients.slice(0, 2)} value="" onChange={() => undefined} emptyOptionLabel="All patients" />);
    await userEvent.type(screen.getByRole('searchbox'), 'zzz');
    expect(screen.getByText('No patients match')).toBeTruthy();
    await userEvent.clear(screen.getByRole('searchbox'));
    expect(screen.getAllByRole('option')[0]!.textContent).toBe('All patients');
  });

  it('groups with headers in the given order', async () => {
    render(
      <PatientSelect
        patients={patients.slice(118, 122)}
        value=""
        onChange={() => undefined}
        groupOf={(p) => (p.first_name.startsWith('Luis') ? 'charted' : 'other')}
        groupOrder={['charted', 'other']}
        groupLabel={(g) => `Group ${g}`}
      />,
    );
    await userEvent.click(screen.getByRole('button'));
    const items = within(screen.getByRole('listbox')).getAllByRole('presentation', { hidden: true });
    expect(items.map((i) => i.textContent)).toEqual(['Group charted', 'Group other']);
    expect(screen.getAllByRole('option').map((o) => o.textContent)).toEqual(['Luis120 Ruiz', 'Luis121 Ruiz', 'Ana118 Ruiz', 'Ana119 Ruiz']);
  });
});

describe('currency totals view', () => {
  afterEach(() => resetDefaultCurrency());
  const norm = (s: string | null) => (s ?? '').replace(/\s/g, ' ');

  it('shows a single practice-currency total without its code and a foreign one with it', () => {
    setDefaultCurrency('USD');
    const { container, rerender } = render(<CurrencyTotalsView totals={[{ currency: 'USD', amount: 12 }]} />);
    expect(norm(container.textContent)).toBe('$12.00');
    rerender(<CurrencyTotalsView totals={[{ currency: 'EUR', amount: 5 }]} />);
    expect(norm(container.textContent)).toBe('EUR 5.00');
    rerender(<CurrencyTotalsView totals={[]} />);
    expect(norm(container.textContent)).toBe('$0.00');
    rerender(<CurrencyTotalsView totals={[{ currency: 'USD', amount: 12 }, { currency: 'EUR', amount: 5 }]} />);
    expect(container.querySelectorAll('.currency-line')).toHaveLength(2);
    expect(container.querySelector('[title]')!.getAttribute('title')).toContain('more than one currency');
  });
});

describe('load-failed banner in Spanish', () => {
  it('uses the catalogue texts', () => {
    localStorage.setItem('language', 'es');
    render(
      <LanguageProvider>
        <LoadFailedBanner onRetry={() => undefined} onDismiss={() => undefined} />
      </LanguageProvider>,
    );
    expect(screen.getByRole('alert').textContent).toContain('No se pudo cargar todo.');
    expect(screen.getByRole('button', { name: 'Reintentar' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Descartar' })).toBeTruthy();
  });
});
