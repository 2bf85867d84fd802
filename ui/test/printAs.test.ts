// Printing waits for the page's fonts: a sheet printed while its face still loads goes to paper in
// another font, or with its text hidden.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { printAs, printPage } from '../src/shared/printAs';

function fontsLoading() {
  let done: () => void = () => undefined;
  const ready = new Promise<void>((resolve) => {
    done = resolve;
  });
  const fonts = { status: 'loading', ready };
  Object.defineProperty(document, 'fonts', { configurable: true, value: fonts });
  return () => {
    fonts.status = 'loaded';
    done();
  };
}

describe('printing', () => {
  afterEach(() => {
    delete (document as { fonts?: unknown }).fonts;
    vi.restoreAllMocks();
  });

  it('opens the print dialog once the fonts have loaded, and at once when they have', async () => {
    const print = vi.spyOn(window, 'print').mockImplementation(() => undefined);
    const loaded = fontsLoading();
    printPage();
    await Promise.resolve();
    expect(print).not.toHaveBeenCalled();
    loaded();
    await vi.waitFor(() => expect(print).toHaveBeenCalledTimes(1));
    printPage();
    expect(print).toHaveBeenCalledTimes(2);
  });

  it('proposes the title as the file name while it waits, and gives the old title back after printing', async () => {
    document.title = 'Kalvoro';
    const titles: string[] = [];
    vi.spyOn(window, 'print').mockImplementation(() => {
      titles.push(document.title);
    });
    const loaded = fontsLoading();
    printAs('Invoice_INV-0001_Ana_Ruiz_2026-12-29');
    expect(document.title).toBe('Invoice_INV-0001_Ana_Ruiz_2026-12-29');
    loaded();
    await vi.waitFor(() => expect(titles).toEqual(['Invoice_INV-0001_Ana_Ruiz_2026-12-29']));
    window.dispatchEvent(new Event('afterprint'));
    expect(document.title).toBe('Kalvoro');
  });
});
