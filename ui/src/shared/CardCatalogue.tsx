import { useMemo, useState, type ReactNode } from 'react';
import { useLanguage } from '../i18n/LanguageProvider';
import { translateError } from '../i18n/translateError';
import { paginateItems } from '../lib/pagination';
import { NoResultsEmpty } from './EmptyState';
import { LoadFailedBanner } from './LoadFailedBanner';
import { Pager } from './pagination';
import { SearchInput } from './SearchInput';
import { TableSkeleton } from './Skeleton';
import type { PageData } from './usePageData';

export interface CardCatalogueProps<T extends { id: string }> {
  /** The page's data hook for the whole list. */
  list: PageData<T[]>;
  matches: (row: T, search: string) => boolean;
  perPage: number;
  searchLabel: string;
  pagerLabel: string;
  /** Shown when there is nothing at all (a search that finds nothing has its own notice). */
  empty: ReactNode;
  /** One card; `open` says whether its details are unfolded, `toggle` folds or unfolds them. */
  card: (row: T, open: boolean, toggle: () => void) => ReactNode;
}

/**
 * A searchable, paged list of cards of which one at a time shows its details: the search starts
 * again from the first page, and changing the search or the page folds the open card.
 */
export function CardCatalogue<T extends { id: string }>({ list, matches, perPage, searchLabel, pagerLabel, empty, card }: CardCatalogueProps<T>) {
  const { t, language } = useLanguage();
  const [search, setSearch] = useState('');
  const [page, setPage] = useState(0);
  const [openCard, setOpenCard] = useState<string | null>(null);
  const all = useMemo(() => list.data ?? [], [list.data]);
  const shown = useMemo(() => all.filter((x) => matches(x, search)), [all, search, matches]);
  const window = paginateItems(shown, perPage, page);

  return (
    <>
      <SearchInput
        value={search}
        onChange={(v) => {
          setSearch(v);
          setPage(0);
          setOpenCard(null);
        }}
        label={searchLabel}
        placeholder={searchLabel}
      />
      {list.error !== null ? (
        <LoadFailedBanner message={translateError(list.error, language)} onRetry={list.reload} />
      ) : list.loading && all.length === 0 ? (
        <TableSkeleton label={t('common.loading')} rows={4} columns={3} />
      ) : all.length === 0 ? (
        empty
      ) : shown.length === 0 ? (
        <NoResultsEmpty query={search} />
      ) : (
        <>
          <ul className="template-cards">
            {window.items.map((x) => {
              const open = openCard === x.id;
              return card(x, open, () => setOpenCard(open ? null : x.id));
            })}
          </ul>
          <Pager
            page={window.page}
            pageCount={window.pageCount}
            onChange={(p) => {
              setPage(p);
              setOpenCard(null);
            }}
            label={pagerLabel}
          />
        </>
      )}
    </>
  );
}
