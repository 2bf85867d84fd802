import type { ReactNode } from 'react';
import { Clip } from './Clip';
import { Pager, type PagerProps } from './pagination';
import { TableScroll } from './TableScroll';

export interface Column<R> {
  key: string;
  header: ReactNode;
  cell: (row: R) => ReactNode;
  /** Numbers and row actions line up at the end. */
  align?: 'start' | 'end';
  /** Text at the start is cut to one line with an ellipsis and its whole as the tooltip, unless false. */
  clip?: boolean;
  /** Takes the width the other columns leave (the row's name), its text cut to fit it. */
  grow?: boolean;
  className?: string;
}

export interface DataTableProps<R> {
  /** Names the table's scrolling region for assistive technology. */
  label: string;
  columns: readonly Column<R>[];
  rows: readonly R[];
  rowKey: (row: R) => string;
  /** Compact rows (one line each) for long lists; comfortable for short ones. */
  density?: 'compact' | 'comfortable';
  /** The list's total, shown under the table ("1,204 patients"). */
  total?: ReactNode;
  pager?: PagerProps;
  busy?: boolean;
  className?: string;
}

/**
 * A list as a table: a header row, one row per record, then the total and the pager. A long text
 * never widens its column past a limit, so the row's actions at the end stay in view.
 */
export function DataTable<R>({ label, columns, rows, rowKey, density = 'compact', total, pager, busy, className }: DataTableProps<R>) {
  const cellClass = (c: Column<R>) => [c.align === 'end' ? 'cell-end' : '', c.grow ? 'cell-grow' : '', c.className ?? ''].filter(Boolean).join(' ') || undefined;
  return (
    <div className={`data-table data-table-${density}`} aria-busy={busy || undefined}>
      <TableScroll label={label}>
        <table className={['data-table-grid', className ?? ''].filter(Boolean).join(' ')}>
          <thead>
            <tr>
              {columns.map((c) => (
                <th key={c.key} scope="col" className={cellClass(c)}>
                  {c.header}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {rows.map((r) => (
              <tr key={rowKey(r)}>
                {columns.map((c) => (
                  <td key={c.key} className={cellClass(c)}>
                    {c.align !== 'end' && c.clip !== false ? <Clip fill={c.grow}>{c.cell(r)}</Clip> : c.cell(r)}
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      </TableScroll>
      {total !== undefined || pager ? (
        <div className="data-table-footer">
          <span className="data-table-total">{total}</span>
          {pager ? <Pager {...pager} /> : null}
        </div>
      ) : null}
    </div>
  );
}
