import { useLanguage } from '../i18n/LanguageProvider';

export function LoadFailedBanner({ message, onRetry, onDismiss }: { message?: string; onRetry: () => void; onDismiss?: () => void }) {
  const { t } = useLanguage();
  return (
    <div role="alert" className="load-failed-banner">
      <span>{message ?? t('common.loadFailed')}</span>
      <button type="button" onClick={onRetry}>
        {t('common.retry')}
      </button>
      {onDismiss ? (
        <button type="button" onClick={onDismiss}>
          {t('common.dismiss')}
        </button>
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
