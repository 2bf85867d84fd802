import type { ReactNode } from 'react';

function Busy({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div role="status" aria-busy="true" aria-label={label} className="skeleton">
      {children}
    </div>
  );
}

export function TableSkeleton({ label, rows = 5, columns = 5 }: { label: string; rows?: number; columns?: number }) {
  return (
    <Busy label={label}>
      <table>
        <tbody>
          {Array.from({ length: rows }, (_, r) => (
            <tr key={r}>
              {Array.from({ length: columns }, (_, c) => (
                <td key={c}>
                  <span className="skeleton-block" />
                </td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </Busy>
  );
}

export function CardSkeleton({ label, count = 6 }: { label: string; count?: number }) {
  return (
    <Busy label={label}>
      <div className="skeleton-grid">
        {Array.from({ length: count }, (_, i) => (
          <div key={i} className="skeleton-card" />
        ))}
      </div>
    </Busy>
  );
}

export function ListSkeleton({ label, rows = 5 }: { label: string; rows?: number }) {
  return (
    <Busy label={label}>
      <ul>
        {Array.from({ length: rows }, (_, i) => (
          <li key={i} className="skeleton-line" />
        ))}
      </ul>
    </Busy>
  );
}
