import { useCallback, useState } from 'react';
import type { TextLookup } from '../i18n/lookup';
import { checkField, type FieldRules } from '../lib/formRules';

export type { FieldRules };

export function useFormValidation(rules: Record<string, FieldRules>, t: TextLookup) {
  const [errors, setErrors] = useState<Record<string, string>>({});

  const validateField = useCallback(
    (name: string, value: unknown): boolean => {
      const r = rules[name];
      const message = r ? checkField(value, r, t) : null;
      setErrors((cur) => {
        const next = { ...cur };
        if (message) next[name] = message;
        else delete next[name];
        return next;
      });
      return message === null;
    },
    [rules, t],
  );

  const validateAll = useCallback(
    (values: Record<string, unknown>): boolean => {
      const found: Record<string, string> = {};
      for (const [name, r] of Object.entries(rules)) {
        const message = checkField(values[name], r, t);
        if (message) found[name] = message;
      }
      setErrors(found);
      return Object.keys(found).length === 0;
    },
    [rules, t],
  );

  const clearError = useCallback((name: string) => {
    setErrors((cur) => {
      const next = { ...cur };
      delete next[name];
      return next;
    });
  }, []);

  const clearErrors = useCallback(() => setErrors({}), []);

  return { errors, validateField, validateAll, clearError, clearErrors };
}
