import { useLanguage } from '../i18n/LanguageProvider';
import { fill } from '../i18n/lookup';
import { Button } from './Button';

export { paginate, paginateItems, type PageWindow } from '../lib/pagination';

export interface PagerProps {
  page: number;
  pageCount: number;
  onChange: (page: number) => void;
  label?: string;
}

export function Pager({ page, pageCount, onChange, label }: PagerProps) {
  const { t } = useLanguage();
  if (pageCount <= 1) return null;
  return (
    <nav className="pager" aria-label={label ?? t('common.pagination')}>
      <Button size="sm" disabled={page <= 0} onClick={() => onChange(Math.max(0, page - 1))}>
        {t('common.previous')}
      </Button>
      <span aria-live="polite">{fill(t('common.pageOf'), { current: page + 1, total: pageCount })}</span>
      <Button size="sm" disabled={page >= pageCount - 1} onClick={() => onChange(Math.min(pageCount - 1, page + 1))}>
        {t('common.next')}
      </Button>
    </nav>
  );
}
