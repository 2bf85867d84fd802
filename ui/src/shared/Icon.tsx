import type { ReactElement } from 'react';

// Drawn here as line art rather than taken from emoji: clinic PCs often lack a colour-emoji font,
// and strokes in currentColor follow the theme's text colour.

const GEAR_SPOKES = Array.from({ length: 8 }, (_, i) => {
  const a = (i * Math.PI) / 4;
  const at = (r: number) => [12 + r * Math.sin(a), 12 - r * Math.cos(a)].map((v) => +v.toFixed(2));
  const [x1, y1] = at(7);
  const [x2, y2] = at(9.5);
  return <line key={i} x1={x1} y1={y1} x2={x2} y2={y2} />;
});

const RECEIPT = (
  <>
    <path d="M6 3h12v18l-3-2-3 2-3-2-3 2z" />
    <path d="M9 8h6M9 12h6M9 16h3" />
  </>
);

const SHAPES = {
  dashboard: (
    <>
      <rect x="3" y="3" width="7.5" height="7.5" rx="1.5" />
      <rect x="13.5" y="3" width="7.5" height="7.5" rx="1.5" />
      <rect x="3" y="13.5" width="7.5" height="7.5" rx="1.5" />
      <rect x="13.5" y="13.5" width="7.5" height="7.5" rx="1.5" />
    </>
  ),
  patient: (
    <>
      <circle cx="12" cy="8" r="4" />
      <path d="M4.5 21v-1a6 6 0 0 1 6-6h3a6 6 0 0 1 6 6v1" />
    </>
  ),
  patients: (
    <>
      <circle cx="9" cy="8" r="3.5" />
      <path d="M2.5 20v-.5a5 5 0 0 1 5-5h3a5 5 0 0 1 5 5v.5" />
      <path d="M15.5 4.7a3.5 3.5 0 0 1 0 6.6" />
      <path d="M18 14.7a5 5 0 0 1 3.5 4.8v.5" />
    </>
  ),
  calendar: (
    <>
      <rect x="3" y="5" width="18" height="16" rx="2" />
      <path d="M3 10h18M8 3v4M16 3v4" />
    </>
  ),
  reminder: (
    <>
      <circle cx="12" cy="13" r="7" />
      <path d="M12 9.5V13l2.5 1.5" />
      <path d="M5 3.5 2.5 6M19 3.5 21.5 6M7 19.5 5.5 21M17 19.5l1.5 1.5" />
    </>
  ),
  chat: (
    <>
      <path d="M4 5h16v10H9l-5 4z" />
      <path d="M8 9h8M8 12h5" />
    </>
  ),
  records: (
    <>
      <rect x="5" y="4.5" width="14" height="16.5" rx="2" />
      <rect x="9" y="2.5" width="6" height="4" rx="1" />
      <path d="M9 11h6M9 15h4" />
    </>
  ),
  tooth: (
    <path d="M7.5 3C5 3 3.5 5 3.5 7.5c0 2.5 1 4 1.5 6.5l1.2 5.5c.3 1.2 1.8 1.2 2.1 0l1-4c.3-1.1 1.2-1.5 2.7-1.5s2.4.4 2.7 1.5l1 4c.3 1.2 1.8 1.2 2.1 0L19 14c.5-2.5 1.5-4 1.5-6.5C20.5 5 19 3 16.5 3 14.5 3 13.5 4 12 4S9.5 3 7.5 3z" />
  ),
  growth: (
    <>
      <path d="M3 17l6-6 4 4 8-8" />
      <path d="M15 7h6v6" />
    </>
  ),
  physio: <path d="M3 12h4l3-7 4 14 3-7h4" />,
  trends: (
    <>
      <path d="M3 7l6 6 4-4 8 8" />
      <path d="M15 17h6v-6" />
    </>
  ),
  prescriptions: (
    <>
      <path d="M6 20V4h5a4 4 0 0 1 0 8H6" />
      <path d="M10 12l8 8M18 14l-6 6" />
    </>
  ),
  'treatment-plans': (
    <>
      <path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v9a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z" />
      <path d="M3 11h18" />
    </>
  ),
  documents: (
    <>
      <path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z" />
      <path d="M14 3v5h5M9 13h6M9 17h6" />
    </>
  ),
  inventory: (
    <>
      <path d="M3 7.5 12 3l9 4.5v9L12 21l-9-4.5z" />
      <path d="M3 7.5l9 4.5 9-4.5M12 12v9" />
    </>
  ),
  services: (
    <>
      <path d="M6 3v5a4 4 0 0 0 8 0V3" />
      <path d="M10 12v3a5 5 0 0 0 10 0v-2" />
      <circle cx="20" cy="11" r="2" />
    </>
  ),
  billing: RECEIPT,
  invoice: RECEIPT,
  reports: (
    <>
      <rect x="4" y="12" width="4" height="8" rx="1" />
      <rect x="10" y="5" width="4" height="15" rx="1" />
      <rect x="16" y="9" width="4" height="11" rx="1" />
    </>
  ),
  organizations: (
    <>
      <path d="M5 21V5a2 2 0 0 1 2-2h10a2 2 0 0 1 2 2v16" />
      <path d="M3 21h18M12 7v6M9 10h6M10 21v-4h4v4" />
    </>
  ),
  settings: (
    <>
      <circle cx="12" cy="12" r="3" />
      <circle cx="12" cy="12" r="7" />
      {GEAR_SPOKES}
    </>
  ),
  notes: (
    <>
      <path d="M5 19l1-4L16 5l3 3L9 18z" />
      <path d="M14 7l3 3M13 21h7" />
    </>
  ),
  bell: (
    <>
      <path d="M6 16v-5a6 6 0 0 1 12 0v5l2 2H4z" />
      <path d="M10 21a2 2 0 0 0 4 0" />
    </>
  ),
  search: (
    <>
      <circle cx="11" cy="11" r="6.5" />
      <path d="M16 16l5 5" />
    </>
  ),
  check: <path d="M5 12.5l5 5 9-10" />,
} satisfies Record<string, ReactElement>;

export type IconName = keyof typeof SHAPES;

export const ICON_NAMES = Object.keys(SHAPES) as IconName[];

export function isIconName(name: string): name is IconName {
  return Object.prototype.hasOwnProperty.call(SHAPES, name);
}

/** A decorative line icon, 1em square unless a class sizes it; unknown names draw a small dot. */
export function Icon({ name, className }: { name: IconName | (string & {}); className?: string }) {
  const known = isIconName(name);
  return (
    <svg
      className={className ? `icon ${className}` : 'icon'}
      viewBox="0 0 24 24"
      width="1em"
      height="1em"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.8}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
      data-icon={known ? name : undefined}
    >
      {known ? SHAPES[name] : <circle cx="12" cy="12" r="2.5" fill="currentColor" stroke="none" />}
    </svg>
  );
}
