// The toast layer while a dialog is open: the toasts stand above every layer the page draws, at
// most three at once, and in a corner that leaves the dialog's buttons free to click.
import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { LanguageProvider } from '../src/i18n/LanguageProvider';
import { Button } from '../src/shared/Button';
import { Dialog } from '../src/shared/Dialog';
import { boxAt, type Corner } from '../src/shared/toastPlacement';
import { ToastProvider, useToast } from '../src/shell/providers/ToastProvider';

const VIEW = { width: 1280, height: 800 };
const REGION = { width: 340, height: 230 };
type Rect = { left: number; top: number; width: number; height: number };
// A tall wide dialog as the chart's perio entry opens it: no corner of the window is clear of it.
const LAYOUT: Record<string, Rect> = {
  dialog: { left: 40, top: 16, width: 1200, height: 768 },
  fill: { left: 70, top: 90, width: 200, height: 36 },
  cancel: { left: 980, top: 730, width: 110, height: 38 },
  save: { left: 1100, top: 730, width: 120, height: 38 },
};

const rect = ({ left, top, width, height }: Rect) => ({ left, top, width, height, right: left + width, bottom: top + height, x: left, y: top, toJSON: () => ({}) }) as DOMRect;
const overlaps = (a: Rect, b: Rect) => a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height && b.top < a.top + a.height;

function layOut() {
  Object.assign(window, { innerWidth: VIEW.width, innerHeight: VIEW.height });
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
    if (this.getAttribute('role') === 'dialog') return rect(LAYOUT.dialog!);
    if (this.classList.contains('toast-region')) return rect({ left: 0, top: 0, ...REGION });
    const named = this.dataset.layout;
    return rect(named && LAYOUT[named] ? LAYOUT[named]! : { left: 0, top: 0, width: 0, height: 0 });
  });
}

function ChartEntry({ onCancel, onSave }: { onCancel: () => void; onSave: () => void }) {
  const toast = useToast();
  return (
    <Dialog
      title="Periodontal entry"
      size="wide"
      onClose={onCancel}
      actions={
        <>
          <Button data-layout="cancel" onClick={onCancel}>
            Cancel
          </Button>
          <Button
            data-layout="save"
            variant="primary"
            onClick={() => {
              onSave();
              toast.success('Site saved');
            }}
          >
            Save
          </Button>
        </>
      }
    >
      <Button data-layout="fill" onClick={() => ['Tooth 11 charted', 'Tooth 12 charted', 'Tooth 13 charted', 'Perio entry saved'].forEach((m) => toast.info(m))}>
        Chart four teeth
      </Button>
    </Dialog>
  );
}

function cssZIndexes(): Array<{ file: string; selector: string; z: number }> {
  const out: Array<{ file: string; selector: string; z: number }> = [];
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const p = join(dir, name);
      if (statSync(p).isDirectory()) walk(p);
      else if (name.endsWith('.css')) {
        for (const m of readFileSync(p, 'utf8').matchAll(/([^{}]+)\{[^}]*z-index:\s*(\d+)/g)) out.push({ file: name, selector: m[1]!.trim(), z: Number(m[2]) });
      }
    }
  };
  walk(join(__dirname, '../src'));
  return out;
}

afterEach(() => vi.restoreAllMocks());

describe('the toast layer with a dialog open', () => {
  it('stands above every layer of the page', () => {
    const layers = cssZIndexes();
    const region = layers.find((l) => l.selector.endsWith('.toast-region'));
    expect(region).toBeDefined();
    const above = layers.filter((l) => l !== region && l.z >= region!.z);
    expect(above).toEqual([]);
  });

  it('shows the newest three toasts, clear of the dialog buttons, which stay clickable', async () => {
    layOut();
    const cancelled = vi.fn();
    const saved = vi.fn();
    render(
      <LanguageProvider>
        <ToastProvider>
          <main>
            <ChartEntry onCancel={cancelled} onSave={saved} />
          </main>
        </ToastProvider>
      </LanguageProvider>,
    );
    const user = userEvent.setup();
    const dialog = screen.getByRole('dialog', { name: 'Periodontal entry' });
    await user.click(within(dialog).getByRole('button', { name: 'Chart four teeth' }));

    const region = screen.getByRole('region', { name: 'Notifications' });
    // Outside the dialog's tree and last in the body, so nothing the page draws covers it.
    expect(dialog.contains(region)).toBe(false);
    expect(document.body.lastElementChild?.contains(region)).toBe(true);
    expect(within(region).queryByText('Tooth 11 charted')).toBeNull();
    expect(within(region).getAllByRole('status').map((n) => n.querySelector('strong')?.textContent)).toEqual(['Tooth 12 charted', 'Tooth 13 charted', 'Perio entry saved']);

    act(() => window.dispatchEvent(new Event('resize')));
    const corner = region.dataset.corner as Corner;
    const box = boxAt(corner, VIEW, REGION);
    for (const name of ['cancel', 'save', 'fill']) expect(overlaps(box, LAYOUT[name]!), `the toasts cover the ${name} button from ${corner}`).toBe(false);

    await user.click(within(dialog).getByRole('button', { name: 'Save' }));
    expect(saved).toHaveBeenCalledTimes(1);
    expect(within(region).getByText('Site saved')).toBeTruthy();
    expect(within(region).getAllByRole('status')).toHaveLength(3);
    await user.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    expect(cancelled).toHaveBeenCalledTimes(1);
  });
});
