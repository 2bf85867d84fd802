import type { ReactNode } from 'react';

/** A wide table in a region that scrolls sideways and takes the focus, so arrow keys scroll it. */
export function TableScroll({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div role="region" aria-label={label} tabIndex={0} className="table-scroll">
      {children}
    </div>
  );
}
