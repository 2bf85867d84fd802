import { useEffect, useId, useMemo, useRef, useState, type ReactNode, type KeyboardEvent } from 'react';
import { localeOf } from '../i18n/catalogue';
import { useLanguage } from '../i18n/LanguageProvider';
import { fill } from '../i18n/lookup';
import { useLatestOnly } from './useLatestOnly';
import { isEscapeKey } from './focus';

export interface PickablePatient {
  id: string;
  first_name?: string | null;
  last_name?: string | null;
}

export const PICKER_LIMIT = 50;
/** How long the typing rests before the system is asked for the matching patients. */
export const SEARCH_PAUSE_MS = 200;

/** One page of matching patients from the system, by name, and how many match in all. */
export type PatientSearch<P> = (text: string, limit: number) => Promise<{ patients: P[]; total: number }>;

export function displayName(p: PickablePatient): string {
  return `${p.first_name ?? ''} ${p.last_name ?? ''}`.trim();
}

export interface PatientSelectProps<P extends PickablePatient> {
  patients: readonly P[];
  value: string;
  /** The chosen id, and the chosen patient's row (null for the empty option). */
  onChange: (id: string, patient: P | null) => void;
  label?: string;
  id?: string;
  placeholder?: string;
  emptyOptionLabel?: string;
  disabled?: boolean;
  className?: string;
  renderBadge?: (p: P) => ReactNode;
  groupOf?: (p: P) => string;
  groupOrder?: readonly string[];
  groupLabel?: (group: string) => string;
  /**
   * Asks the system for the patients matching what is typed (paged, never the whole register)
   * instead of filtering `patients`, which then may be empty.
   */
  search?: PatientSearch<P>;
  /** The chosen patient when `patients` does not hold it (with `search`). */
  selected?: P | null;
  /** With `search`: only these patients are offered. */
  only?: ReadonlySet<string> | null;
  /**
   * With `search`: patients offered before the system's matches (matched here against the typed
   * text), such as the few a page puts first.
   */
  first?: readonly P[];
}

interface Found<P> {
  shown: P[];
  total: number;
  loading: boolean;
  failed: boolean;
}

/** The system's matches for the typed text while the list is open, late answers dropped. */
function useFoundPatients<P extends PickablePatient>(
  search: PatientSearch<P> | undefined,
  text: string,
  open: boolean,
  only: ReadonlySet<string> | null | undefined,
): Found<P> {
  const [found, setFound] = useState<Found<P>>({ shown: [], total: 0, loading: false, failed: false });
  const start = useLatestOnly();
  useEffect(() => {
    if (!search || !open) return;
    const current = start();
    setFound((f) => ({ ...f, loading: true, failed: false }));
    // A filtered picker asks for more rows, as some of them are left out.
    const limit = only ? PICKER_LIMIT * 4 : PICKER_LIMIT;
    const timer = setTimeout(
      () => {
        search(text.trim(), limit).then(
          (page) => {
            if (!current()) return;
            if (!Array.isArray(page?.patients)) {
              setFound({ shown: [], total: 0, loading: false, failed: true });
              return;
            }
            const kept = only ? page.patients.filter((p) => only.has(p.id)) : page.patients;
            const total = only ? kept.length + Math.max(0, page.total - page.patients.length) : page.total;
            setFound({ shown: kept.slice(0, PICKER_LIMIT), total, loading: false, failed: false });
          },
          () => {
            if (current()) setFound({ shown: [], total: 0, loading: false, failed: true });
          },
        );
      },
      text.trim() === '' ? 0 : SEARCH_PAUSE_MS,
    );
    return () => clearTimeout(timer);
  }, [search, text, open, only, start]);
  return found;
}

interface Row<P> {
  id: string;
  name: string;
  patient: P | null;
  group: string | null;
}

/** Lower case without accents, as the system's search compares names. */
export function foldName(text: string): string {
  return text.normalize('NFD').replace(/\p{Diacritic}/gu, '').toLowerCase();
}

/** Whether every word of the typed text is in the patient's name, case and accents aside. */
export function nameMatches(p: PickablePatient, text: string): boolean {
  const name = foldName(displayName(p));
  return foldName(text)
    .split(/\s+/)
    .filter(Boolean)
    .every((w) => name.includes(w));
}

/** Matching patients, grouped and sorted, the first 50 shown. */
export function matchPatients<P extends PickablePatient>(
  patients: readonly P[],
  search: string,
  locale: string,
  groupOf?: (p: P) => string,
  groupOrder: readonly string[] = [],
): { shown: P[]; total: number } {
  const matches = search.trim() ? patients.filter((p) => nameMatches(p, search)) : [...patients];
  const collator = new Intl.Collator(locale);
  const rank = (p: P) => {
    if (!groupOf) return 0;
    const i = groupOrder.indexOf(groupOf(p));
    return i < 0 ? groupOrder.length : i;
  };
  matches.sort((a, b) => rank(a) - rank(b) || collator.compare(displayName(a), displayName(b)));
  return { shown: matches.slice(0, PICKER_LIMIT), total: matches.length };
}

export function PatientSelect<P extends PickablePatient>(props: PatientSelectProps<P>) {
  const { patients, value, onChange, label, placeholder, emptyOptionLabel, disabled, className, renderBadge, groupOf, groupOrder, groupLabel, search: searchPatients, only, first } = props;
  const { t, language } = useLanguage();
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState('');
  const [highlight, setHighlight] = useState(0);
  const rootRef = useRef<HTMLDivElement>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const autoId = useId();
  const listId = `${props.id ?? autoId}-list`;

  // The row last picked here names the choice until the page has read it.
  const [picked, setPicked] = useState<P | null>(null);
  const selected =
    (props.selected?.id === value ? props.selected : undefined) ??
    patients.find((p) => p.id === value) ??
    first?.find((p) => p.id === value) ??
    (picked?.id === value ? picked : undefined);
  const closedText = selected
    ? displayName(selected)
    : (emptyOptionLabel ?? placeholder ?? label ?? t('clinical.selectPatient'));

  const local = useMemo(
    () => (searchPatients ? null : matchPatients(patients, search, localeOf(language), groupOf, groupOrder)),
    [searchPatients, patients, search, language, groupOf, groupOrder],
  );
  const found = useFoundPatients(searchPatients, search, open, only);
  const searched = useMemo(() => {
    if (local) return null;
    const ahead = first ? first.filter((p) => nameMatches(p, search)) : [];
    const aheadIds = new Set(ahead.map((p) => p.id));
    const rest = found.shown.filter((p) => !aheadIds.has(p.id));
    const merged = [...ahead, ...rest];
    // Within what is shown, a page's groups keep their order (the sort is stable).
    if (groupOf && groupOrder) {
      const rank = (p: P) => {
        const i = groupOrder.indexOf(groupOf(p));
        return i < 0 ? groupOrder.length : i;
      };
      merged.sort((a, b) => rank(a) - rank(b));
    }
    const total = ahead.length + found.total - (found.shown.length - rest.length);
    return { shown: merged.slice(0, PICKER_LIMIT + ahead.length), total: Math.max(total, merged.length) };
  }, [local, first, search, found, groupOf, groupOrder]);
  const { shown, total } = local ?? searched!;
  const rows: Row<P>[] = useMemo(() => {
    const r: Row<P>[] = [];
    if (emptyOptionLabel !== undefined) r.push({ id: '', name: emptyOptionLabel, patient: null, group: null });
    for (const p of shown) r.push({ id: p.id, name: displayName(p), patient: p, group: groupOf ? groupOf(p) : null });
    return r;
  }, [shown, emptyOptionLabel, groupOf]);

  useEffect(() => setHighlight(0), [search]);
  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);
  useEffect(() => {
    if (!open) return;
    const onDown = (ev: MouseEvent) => {
      if (rootRef.current && !rootRef.current.contains(ev.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);

  const pick = (row: Row<P>) => {
    setPicked(row.patient);
    onChange(row.id, row.patient);
    setOpen(false);
    setSearch('');
    buttonRef.current?.focus();
  };

  const onKey = (ev: KeyboardEvent<HTMLInputElement>) => {
    if (ev.key === 'ArrowDown') {
      ev.preventDefault();
      setHighlight((h) => Math.min(rows.length - 1, h + 1));
    } else if (ev.key === 'ArrowUp') {
      ev.preventDefault();
      setHighlight((h) => Math.max(0, h - 1));
    } else if (ev.key === 'Enter') {
      ev.preventDefault();
      const row = rows[highlight];
      if (row) pick(row);
    } else if (isEscapeKey(ev)) {
      // Keep the Escape from closing an enclosing dialog.
      ev.preventDefault();
      ev.stopPropagation();
      ev.nativeEvent.stopImmediatePropagation();
      setOpen(false);
      buttonRef.current?.focus();
    }
  };

  const showGroups = Boolean(groupOf && groupLabel);
  return (
    <div ref={rootRef} className={`patient-select ${className ?? ''}`}>
      <button
        ref={buttonRef}
        id={props.id}
        type="button"
        disabled={disabled}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-label={label && closedText !== label ? `${label}: ${closedText}` : label}
        onClick={() => {
          setSearch('');
          setOpen((o) => !o);
        }}
      >
        {closedText}
      </button>
      {open ? (
        <div className="patient-select-popup">
          <input
            type="search"
            autoFocus
            value={search}
            placeholder={t('dental.searchPatients')}
            aria-label={t('dental.searchPatients')}
            aria-controls={listId}
            onChange={(e) => setSearch(e.target.value)}
            onKeyDown={onKey}
          />
          <ul role="listbox" id={listId}>
            {rows.map((row, i) => {
              const header =
                showGroups && row.group !== null && (i === 0 || rows[i - 1]!.group !== row.group) ? (
                  <li key={`g-${row.group}-${i}`} role="presentation" className="patient-select-group">
                    {groupLabel!(row.group)}
                  </li>
                ) : null;
              return [
                header,
                <li
                  key={row.id || '__empty'}
                  role="option"
                  aria-selected={i === highlight}
                  className={i === highlight ? 'highlighted' : undefined}
                  onMouseEnter={() => setHighlight(i)}
                  onMouseDown={(e) => e.preventDefault()}
                  onClick={() => pick(row)}
                >
                  {row.name}
                  {row.patient && renderBadge ? renderBadge(row.patient) : null}
                </li>,
              ];
            })}
          </ul>
          {local === null && found.loading && shown.length === 0 ? (
            <p className="patient-select-empty" role="status">
              {t('common.loading')}
            </p>
          ) : local === null && found.failed ? (
            <p className="patient-select-empty" role="alert">
              {t('common.loadFailed')}
            </p>
          ) : shown.length === 0 ? (
            <p className="patient-select-empty">
              {(local !== null ? patients.length === 0 : search.trim() === '') ? t('dental.noPatients') : t('dental.noPatientsMatch')}
            </p>
          ) : null}
          {total > shown.length ? (
            <p className="patient-select-more">
              {fill(t('dental.pickerTruncated'), { shown: shown.length, total })}
            </p>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}
