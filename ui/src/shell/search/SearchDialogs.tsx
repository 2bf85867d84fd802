import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type RefObject } from 'react';
import { useNavigate } from 'react-router';
import { searchAppointments } from '../../api/appointments';
import { searchInvoices } from '../../api/billing';
import { searchItems } from '../../api/inventory';
import { searchPatients } from '../../api/patients';
import { searchNotes } from '../../api/records';
import { searchServices } from '../../api/services';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill, pluralText } from '../../i18n/lookup';
import { Button } from '../../shared/Button';
import { Dialog } from '../../shared/Dialog';
import { Icon, type IconName } from '../../shared/Icon';
import { useAccess } from '../providers/AccessProvider';
import { useSpecialty } from '../providers/SpecialtyProvider';
import { useTheme } from '../providers/ThemeProvider';
import { runSearch, showsFailure, type SearchOutcome, type SearchResultType, type SearchSources } from './globalSearch';
import { filterQuickActions, toggledTheme, visibleQuickActions, type QuickActionCategory } from './quickActions';
import { searchShortcut } from './shortcuts';
import { searchTextProblem } from '../../lib/searchText';

const SOURCES: SearchSources = {
  patients: searchPatients,
  appointments: searchAppointments,
  records: searchNotes,
  invoices: searchInvoices,
  inventory: searchItems,
  services: searchServices,
};

const TYPE_ICONS: Record<SearchResultType, IconName> = {
  patient: 'patient',
  appointment: 'calendar',
  record: 'records',
  invoice: 'invoice',
  inventory: 'inventory',
  service: 'services',
};
const CATEGORY_ICONS: Record<QuickActionCategory, IconName> = { navigation: 'dashboard', action: 'check', settings: 'settings' };

/** Down and Up within the list; Enter runs the selection unless a button has the focus. */
function listKeys(count: number, setSelected: (f: (i: number) => number) => void, run: () => void) {
  return (ev: ReactKeyboardEvent) => {
    if (ev.key === 'ArrowDown') {
      ev.preventDefault();
      setSelected((i) => Math.min(i + 1, count - 1));
    } else if (ev.key === 'ArrowUp') {
      ev.preventDefault();
      setSelected((i) => Math.max(i - 1, 0));
    } else if (ev.key === 'Enter' && (ev.target as HTMLElement).tagName !== 'BUTTON') {
      ev.preventDefault();
      run();
    }
  };
}

/** The dialogs' text field: a combobox owning the list `listId`, whose option `selected` is active. */
function SearchField({
  field,
  label,
  listId,
  count,
  selected,
  value,
  onChange,
  onKeyDown,
}: {
  field: RefObject<HTMLInputElement | null>;
  label: string;
  listId: string;
  count: number;
  selected: number;
  value: string;
  onChange: (value: string) => void;
  onKeyDown: (ev: ReactKeyboardEvent) => void;
}) {
  return (
    <div className="search-dialog-field" onKeyDown={onKeyDown}>
      <Icon name="search" />
      <input
        ref={field}
        type="text"
        role="combobox"
        aria-label={label}
        aria-expanded={count > 0}
        aria-controls={listId}
        aria-activedescendant={selected < count ? `${listId}-${selected}` : undefined}
        placeholder={label}
        value={value}
        onChange={(e) => onChange(e.target.value)}
        autoComplete="off"
        spellCheck={false}
      />
    </div>
  );
}

function KeyFooter() {
  const { t } = useLanguage();
  return (
    <p className="search-footer muted small">
      <kbd>↑</kbd> <kbd>↓</kbd> {t('quickActions.toNavigate')} · <kbd>Enter</kbd> {t('quickActions.toSelect')} · <kbd>Esc</kbd>{' '}
      {t('quickActions.toClose')}
    </p>
  );
}

export function GlobalSearchDialog({ onClose }: { onClose: () => void }) {
  const { t, language } = useLanguage();
  const access = useAccess();
  const navigate = useNavigate();
  const field = useRef<HTMLInputElement>(null);
  const listId = useId();
  const [query, setQuery] = useState('');
  // The outcome and the query it answers: until the search for the text in the field has answered,
  // the last answer stays shown and nothing says "no results".
  const [outcome, setOutcome] = useState<SearchOutcome & { query: string }>({ results: [], failed: false, query: '' });
  const [searching, setSearching] = useState(false);
  const [selected, setSelected] = useState(0);
  const [attempt, setAttempt] = useState(0);
  const asked = useRef(0);

  useEffect(() => {
    const timer = setTimeout(() => field.current?.focus(), 100);
    return () => clearTimeout(timer);
  }, []);

  useEffect(() => {
    const timer = setTimeout(() => {
      const mine = ++asked.current;
      if (query.trim() === '' || searchTextProblem(query, language) !== null) {
        setOutcome({ results: [], failed: false, query });
        setSearching(false);
        return;
      }
      setSearching(true);
      void runSearch(query, SOURCES, { t, language, hasPermission: access.hasPermission }).then((found) => {
        if (mine !== asked.current) return;
        setOutcome({ ...found, query });
        setSelected(0);
        setSearching(false);
      });
    }, 200);
    return () => clearTimeout(timer);
  }, [query, attempt, t, language, access.hasPermission]);

  const go = (href: string) => {
    onClose();
    navigate(href);
  };
  const results = outcome.results;
  const onKeyDown = listKeys(results.length, setSelected, () => {
    const r = results[selected];
    if (r) go(r.href);
  });
  const blank = query.trim() === '';
  // A text longer than the system searches is not sent; the dialog says why instead.
  const tooLong = searchTextProblem(query, language);
  // The answer to the text in the field; while it is awaited the previous rows stay.
  const settled = !searching && outcome.query === query;
  const label = t('search.placeholder');
  const quick = [
    { key: 'patient', text: t('quickActions.newPatient'), href: '/patients?action=new', permission: 'patients:create' },
    { key: 'appointment', text: t('quickActions.newAppointment'), href: '/appointments?action=new', permission: 'appointments:create' },
    { key: 'invoice', text: t('search.newInvoice'), href: '/billing?action=new', permission: 'billing:create' },
  ].filter((q) => access.hasPermission(q.permission));
  // One live region, told only what a finished search found, so a screen reader speaks once per search.
  const announced = tooLong ?? (blank || !settled ? '' : showsFailure(outcome) ? t('search.failed') : results.length === 0 ? fill(t('search.noResults'), { query }) : pluralText(t, 'search.resultCount', results.length));
  return (
    <Dialog title={<span className="sr-only">{label}</span>} onClose={onClose} initialFocus={field} className="search-dialog">
      <SearchField
        field={field}
        label={label}
        listId={listId}
        count={results.length}
        selected={selected}
        value={query}
        onChange={setQuery}
        onKeyDown={onKeyDown}
      />
      <p role="status" className="sr-only">
        {announced}
      </p>
      <div className="search-dialog-body" onKeyDown={onKeyDown} tabIndex={0}>
        {blank ? (
          <section>
            <h3 className="small muted">{t('search.quickActions')}</h3>
            <div className="search-quick-buttons">
              {quick.map((q) => (
                <Button key={q.key} onClick={() => go(q.href)}>
                  {q.text}
                </Button>
              ))}
            </div>
          </section>
        ) : tooLong !== null ? (
          <p aria-hidden="true">{tooLong}</p>
        ) : !settled && results.length === 0 ? (
          <p className="muted" aria-hidden="true">
            {t('search.searching')}
          </p>
        ) : settled && showsFailure(outcome) ? (
          <div className="search-failed">
            <p aria-hidden="true">{t('search.failed')}</p>
            <Button onClick={() => setAttempt((n) => n + 1)}>{t('common.retry')}</Button>
          </div>
        ) : settled && results.length === 0 ? (
          <p aria-hidden="true">{fill(t('search.noResults'), { query })}</p>
        ) : null}
        <ul id={listId} role="listbox" aria-label={label} className="search-results" aria-busy={!settled} hidden={blank || results.length === 0}>
          {results.map((r, i) => (
            <li
              key={`${r.type}-${r.id}`}
              id={`${listId}-${i}`}
              role="option"
              aria-selected={i === selected}
              className={`search-result${i === selected ? ' selected' : ''}`}
              onMouseEnter={() => setSelected(i)}
              onClick={() => go(r.href)}
              ref={(el) => {
                if (el && i === selected) el.scrollIntoView?.({ block: 'nearest' });
              }}
            >
              <Icon name={TYPE_ICONS[r.type]} />
              <span className="search-result-text">
                <span className="search-result-title truncate">{r.title}</span>
                <span className="search-result-subtitle muted small truncate">{r.subtitle}</span>
              </span>
              <span className="role-badge">{t(`search.type.${r.type}`)}</span>
            </li>
          ))}
        </ul>
      </div>
      <KeyFooter />
    </Dialog>
  );
}

export function QuickActionsDialog({ onClose }: { onClose: () => void }) {
  const { t } = useLanguage();
  const access = useAccess();
  const specialty = useSpecialty();
  const { setTheme, isDark } = useTheme();
  const navigate = useNavigate();
  const field = useRef<HTMLInputElement>(null);
  const listId = useId();
  const [query, setQuery] = useState('');
  const [selected, setSelected] = useState(0);
  const shown = useMemo(
    () => visibleQuickActions({ hasSpecialty: specialty.hasSpecialty, canView: access.canView, hasPermission: access.hasPermission }),
    [specialty.hasSpecialty, access.canView, access.hasPermission],
  );
  const actions = filterQuickActions(shown, query, t);
  const run = (index: number) => {
    const a = actions[index];
    if (!a) return;
    onClose();
    if (a.path) navigate(a.path);
    else setTheme(toggledTheme(isDark));
  };
  const onKeyDown = listKeys(actions.length, setSelected, () => run(selected));
  const label = t('quickActions.placeholder');
  return (
    <Dialog title={<span className="sr-only">{label}</span>} onClose={onClose} initialFocus={field} className="search-dialog">
      <SearchField
        field={field}
        label={label}
        listId={listId}
        count={actions.length}
        selected={selected}
        value={query}
        onChange={(text) => {
          setQuery(text);
          setSelected(0);
        }}
        onKeyDown={onKeyDown}
      />
      <div className="search-dialog-body" onKeyDown={onKeyDown} tabIndex={0}>
        {actions.length === 0 && <p role="status">{fill(t('quickActions.noResults'), { query })}</p>}
        <ul id={listId} role="listbox" aria-label={label} className="search-results" hidden={actions.length === 0}>
          {actions.map((a, i) => (
            <li
              key={a.id}
              id={`${listId}-${i}`}
              role="option"
              aria-selected={i === selected}
              className={`search-result${i === selected ? ' selected' : ''}`}
              onMouseEnter={() => setSelected(i)}
              onClick={() => run(i)}
              ref={(el) => {
                if (el && i === selected) el.scrollIntoView?.({ block: 'nearest' });
              }}
            >
              <Icon name={CATEGORY_ICONS[a.category]} />
              <span className="search-result-text">
                <span className="search-result-title truncate">{t(a.titleKey)}</span>
                <span className="search-result-subtitle muted small truncate">{t(a.descriptionKey)}</span>
              </span>
              {a.shortcut && <kbd>{a.shortcut}</kbd>}
            </li>
          ))}
        </ul>
      </div>
      <KeyFooter />
    </Dialog>
  );
}

/** Ctrl+K opens the search, Ctrl+Shift+P the command list; one open at a time. */
export function SearchShortcuts({ searchOpen, setSearchOpen }: { searchOpen: boolean; setSearchOpen: (open: boolean) => void }) {
  const [actionsOpen, setActionsOpen] = useState(false);
  useEffect(() => {
    const onKey = (ev: KeyboardEvent) => {
      const which = searchShortcut(ev);
      if (!which) return;
      ev.preventDefault();
      if (which === 'search') {
        setActionsOpen(false);
        setSearchOpen(true);
      } else {
        setSearchOpen(false);
        setActionsOpen(true);
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [setSearchOpen]);
  return (
    <>
      {searchOpen && <GlobalSearchDialog onClose={() => setSearchOpen(false)} />}
      {actionsOpen && <QuickActionsDialog onClose={() => setActionsOpen(false)} />}
    </>
  );
}
