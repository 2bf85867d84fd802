import { useLanguage } from '../i18n/LanguageProvider';
import { defaultCurrency, formatMoney, formatMoneyWithCode } from '../lib/moneyFormat';
import type { CurrencyAmount, CurrencyRate } from '../lib/currencyTotals';

export * from '../lib/currencyTotals';
export { formatMoneyWithCode };

export function CurrencyTotalsView({ totals }: { totals: readonly CurrencyAmount[] }) {
  const { language, t } = useLanguage();
  if (totals.length <= 1) {
    const only = totals[0];
    if (only && only.currency.toUpperCase() !== defaultCurrency().toUpperCase()) {
      return <span>{formatMoneyWithCode(only.amount, language, only.currency)}</span>;
    }
    return <span>{formatMoney(only?.amount ?? 0, language)}</span>;
  }
  return (
    <span title={t('common.multiCurrencyHint')}>
      {totals.map((x) => (
        <span key={x.currency} className="currency-line" style={{ display: 'block' }}>
          {formatMoneyWithCode(x.amount, language, x.currency)}
        </span>
      ))}
    </span>
  );
}

export function CurrencyRatesView({ rates }: { rates: readonly CurrencyRate[] }) {
  const { t } = useLanguage();
  if (rates.length <= 1) return <span>{`${(rates[0]?.percent ?? 0).toFixed(1)}%`}</span>;
  return (
    <span title={t('common.multiCurrencyHint')}>
      {rates.map((r) => (
        <span key={r.currency} className="currency-line" style={{ display: 'block' }}>
          {`${r.currency} ${r.percent.toFixed(1)}%`}
        </span>
      ))}
    </span>
  );
}
