import { useLanguage } from '../i18n/LanguageProvider';
import { Button } from './Button';

export function LoadFailedBanner({ message, onRetry, onDismiss }: { message?: string; onRetry: () => void; onDismiss?: () => void }) {
  const { t } = useLanguage();
  return (
    <div role="alert" className="load-failed-banner">
      <span>{message ?? t('common.loadFailed')}</span>
      <Button size="sm" onClick={onRetry}>
        {t('common.retry')}
      </Button>
      {onDismiss ? (
        <Button size="sm" variant="ghost" onClick={onDismiss}>
          {t('common.dismiss')}
        </Button>
      ) : null}
    </div>
  );
}

export function LoadingView({ text }: { text?: string }) {
  const { t } = useLanguage();
  return (
    <div className="loading-view" role="status">
      <span className="spinner" aria-hidden="true" />
      <span>{text ?? t('common.loading')}</span>
    </div>
  );
}
