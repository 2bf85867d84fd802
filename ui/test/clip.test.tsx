// Long texts in lists: cut to one line, the whole text as the tooltip only while it is cut, and a
// table's numbers and row actions never cut.
import { fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Clip } from '../src/shared/Clip';
import { DataTable } from '../src/shared/DataTable';

// jsdom lays nothing out: the widths a cut text would have are set by hand.
function widths(scroll: number, client: number) {
  vi.spyOn(HTMLElement.prototype, 'scrollWidth', 'get').mockImplementation(function (this: HTMLElement) {
    return this.classList.contains('clip') ? scroll : 0;
  });
  vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockImplementation(function (this: HTMLElement) {
    return this.classList.contains('clip') ? client : 0;
  });
}

afterEach(() => vi.restoreAllMocks());

describe('cut texts', () => {
  const name = `Guantes ${'W'.repeat(1992)}`;

  it.each([
    ['longer than its place', 16000, 240, name],
    ['that fits', 120, 240, ''],
  ])('give a text %s its whole as the tooltip or none', (_what, scroll, client, title) => {
    widths(scroll, client);
    render(<Clip fill>{name}</Clip>);
    const clip = screen.getByText(name);
    expect(clip.className).toBe('clip clip-fill');
    expect(clip.title).toBe(title);
  });

  it('look again when the pointer comes over one that the window has narrowed since', () => {
    widths(120, 240);
    render(<Clip as="h2">{name}</Clip>);
    const clip = screen.getByRole('heading');
    expect(clip.title).toBe('');
    widths(16000, 240);
    fireEvent.mouseEnter(clip);
    expect(clip.title).toBe(name);
  });

  it('cut the text cells of a table, the name column taking what the others leave, never its numbers or actions', () => {
    render(
      <DataTable
        label="Items"
        rows={[{ id: '1', name }]}
        rowKey={(r) => r.id}
        columns={[
          { key: 'name', header: 'Item', grow: true, cell: (r) => r.name },
          { key: 'note', header: 'Note', cell: () => 'short' },
          { key: 'raw', header: 'Raw', clip: false, cell: () => 'as is' },
          { key: 'stock', header: 'Stock', align: 'end', cell: () => '12' },
          { key: 'actions', header: 'Actions', align: 'end', cell: () => <button type="button">Delete</button> },
        ]}
      />,
    );
    const cells = [...document.querySelectorAll('tbody td')];
    expect(cells.map((td) => td.querySelector(':scope > .clip')?.className ?? null)).toEqual(['clip clip-fill', 'clip', null, null, null]);
    expect(cells[0]!.className).toBe('cell-grow');
    expect(screen.getByRole('button', { name: 'Delete' }).closest('.clip')).toBeNull();
  });
});
