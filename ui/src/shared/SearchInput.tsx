import { useId, useRef } from 'react';
import { useLanguage } from '../i18n/LanguageProvider';
import { fill } from '../i18n/lookup';
import { Icon } from './Icon';

export interface SearchInputProps {
  value: string;
  onChange: (value: string) => void;
  label: string;
  placeholder?: string;
  shown?: number;
  total?: number;
  autoFocus?: boolean;
}

export function SearchInput({ value, onChange, label, placeholder, shown, total, autoFocus }: SearchInputProps) {
  const { t } = useLanguage();
  const id = useId();
  const ref = useRef<HTMLInputElement>(null);
  return (
    <div className="search-input">
      <label htmlFor={id} className="sr-only">
        {label}
      </label>
      <span aria-hidden="true" className="search-mark">
        <Icon name="search" />
      </span>
      <input
        ref={ref}
        id={id}
        type="search"
        value={value}
        placeholder={placeholder ?? label}
        autoFocus={autoFocus}
        onChange={(e) => onChange(e.target.value)}
      />
      {value !== '' ? (
        <button
          type="button"
          aria-label={t('common.clearSearch')}
          onClick={() => {
            onChange('');
            ref.current?.focus();
          }}
        >
          ×
        </button>
      ) : null}
      {shown !== undefined && total !== undefined ? (
        <p aria-live="polite" className="search-count">
          {fill(t('common.showingCount'), { shown, total })}
        </p>
      ) : null}
    </div>
  );
}
